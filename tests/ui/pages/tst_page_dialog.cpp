/*
 * Checks how PageDialog hands one question at a time to whoever awaits it. Each Asker starts ask()
 * in a coroutine and parks the result in an optional, so a test can tell "not answered yet" from
 * "ended without an answer". The tests then call answer() or close() from outside and let the
 * event loop resume the waiting coroutines, which is why results are polled for.
 */
#include "ui/pages/page_dialog.h"

#include <QtTest>

#include <memory>
#include <optional>

namespace {
// Asks without awaiting and keeps the answer once it comes.
struct Asker {
    // The coroutine keeps this field's address until the question ends, so an Asker has to stay
    // where it was built until then.
    std::optional<QVariant> answer;
    QCoro::Task<> task;

    Asker(const std::shared_ptr<PageDialog> &dialog, QString kind, QString title, QString text)
    {
        // A plain pointer, as a page's own member call has: only the
        // question itself keeps the dialog alive.
        task = [](PageDialog *d, QString k, QString t, QString x, std::optional<QVariant> *out) -> QCoro::Task<> {
            // Everything used here is a parameter, copied into the coroutine frame. A capture
            // would dangle, because the lambda object is gone once the statement that starts it
            // ends.
            const QVariant value = co_await d->ask(k, t, x);
            out->emplace(value);
        }(dialog.get(), std::move(kind), std::move(title), std::move(text), &answer);
    }
};
} // namespace

class TestPageDialog : public QObject {
    Q_OBJECT
private slots:
    void answerEndsTheQuestion()
    {
        auto dialog = std::make_shared<PageDialog>();
        QSignalSpy changed(dialog.get(), &PageDialog::changed);
        Asker asker(dialog, QStringLiteral("upload"), QStringLiteral("Confirm"), QStringLiteral("Go on?"));
        QTRY_VERIFY(dialog->isOpen());
        QCOMPARE(dialog->kind(), QStringLiteral("upload"));
        QCOMPARE(dialog->title(), QStringLiteral("Confirm"));
        QCOMPARE(dialog->text(), QStringLiteral("Go on?"));
        dialog->answer(true);
        dialog->answer(false); // the first answer counts
        QTRY_VERIFY(asker.answer.has_value());
        QCOMPARE(*asker.answer, QVariant(true));
        QVERIFY(!dialog->isOpen());
        QVERIFY(dialog->title().isEmpty() && dialog->text().isEmpty());
        // One change for opening and one for the first answer; the second answer adds none.
        QCOMPARE(changed.count(), 2);
        // Nothing open: an answer is dropped and the next question starts fresh.
        dialog->answer(QStringLiteral("late"));
        Asker next(dialog, QStringLiteral("again"), QString(), QString());
        QTRY_VERIFY(dialog->isOpen());
        dialog->answer(QStringLiteral("own"));
        QTRY_VERIFY(next.answer.has_value());
        QCOMPARE(*next.answer, QVariant(QStringLiteral("own")));
    }

    void secondQuestionWaitsForTheFirst()
    {
        auto dialog = std::make_shared<PageDialog>();
        Asker first(dialog, QStringLiteral("first"), QString(), QString());
        Asker second(dialog, QStringLiteral("second"), QString(), QString());
        QTRY_COMPARE(dialog->kind(), QStringLiteral("first"));
        dialog->answer(1);
        QTRY_COMPARE(dialog->kind(), QStringLiteral("second"));
        QCOMPARE(*first.answer, QVariant(1));
        // Answer 1 went to the first question alone: the second is open now but still has no
        // value.
        QVERIFY(!second.answer);
        dialog->answer(2);
        QTRY_VERIFY(second.answer.has_value());
        QCOMPARE(*second.answer, QVariant(2));
    }

    void closingEndsEveryWaitWithoutAnswer()
    {
        auto dialog = std::make_shared<PageDialog>();
        Asker open(dialog, QStringLiteral("open"), QString(), QString());
        Asker waiting(dialog, QStringLiteral("waiting"), QString(), QString());
        QTRY_VERIFY(dialog->isOpen());
        dialog->close();
        // The page drops its pointer; the waiting flows keep the object alive.
        std::weak_ptr<PageDialog> weak = dialog;
        dialog.reset();
        QTRY_VERIFY(open.answer.has_value() && waiting.answer.has_value());
        // The optional is filled, but with an invalid QVariant: that is how a closed question
        // differs from an answered one.
        QVERIFY(!open.answer->isValid());
        QVERIFY(!waiting.answer->isValid());
        QTRY_VERIFY(weak.expired());
    }
};

QTEST_GUILESS_MAIN(TestPageDialog)
#include "tst_page_dialog.moc"
