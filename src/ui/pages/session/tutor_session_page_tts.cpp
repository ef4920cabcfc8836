// The session screen's speech group and the list's view of the reveal; the
// live speech itself is TutorLiveSpeech.
#include "ui/pages/session/tutor_session_page.h"

void ChatSessionPage::setLiveTtsEnabled(bool on)
{
    if (on && !ttsSwitchEnabled())
        return;
    if (!on && !m_ttsAvailable)
        return;
    m_speech->setLiveTtsEnabled(on);
}

void ChatSessionPage::toggleLiveTtsPause()
{
    if (!ttsPauseEnabled())
        return;
    if (m_speech->ttsPaused())
        (void)m_speech->_resumeLiveTts();
    else
        (void)m_speech->_pauseLiveTts();
}

void ChatSessionPage::stopLiveTts()
{
    if (ttsStopEnabled())
        (void)m_speech->_stopLiveTts();
}

void ChatSessionPage::_showRevealed(std::optional<qint64> messageId, std::optional<QString> text)
{
    const std::optional<qint64> before = m_revealed ? std::optional<qint64>(m_revealed->first) : std::nullopt;
    if (messageId && text)
        m_revealed = std::make_pair(*messageId, *text);
    else
        m_revealed.reset();
    // Only the answer that was revealed and the one revealed now change.
    for (const std::optional<qint64> &id : {before, messageId}) {
        if (!id)
            continue;
        m_messages->updateRow(m_messages->indexOfId(*id), [this](ChatMessageListModel::Row &row) {
            row.revealedContent = (m_revealed && m_revealed->first == row.message.id)
                                      ? std::optional<QString>(m_revealed->second)
                                      : std::nullopt;
        });
        if (before == messageId)
            break;
    }
}
