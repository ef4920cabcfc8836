#pragma once

#include "ui/widgets/markdown_math.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

#include <QQuickTextDocument>
class QTextDocument;
struct TexRendering;

// Keeps the text document of a MathMarkdownView in step with its answer text:
// spans are built when the view is complete and again only when the text
// changes; a grown text rewrites only the spans from the first one that differs.
class MathMarkdownViewController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QQuickTextDocument *textDocument READ textDocument WRITE setTextDocument NOTIFY textDocumentChanged)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(qreal devicePixelRatio READ devicePixelRatio WRITE setDevicePixelRatio NOTIFY devicePixelRatioChanged)
    Q_PROPERTY(qreal availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY availableWidthChanged)
    Q_PROPERTY(int buildCount READ buildCount NOTIFY built)

public:
    explicit MathMarkdownViewController(QObject *parent = nullptr);
    ~MathMarkdownViewController() override;

    QQuickTextDocument *textDocument() const { return m_quickDocument; }
    void setTextDocument(QQuickTextDocument *document);
    QString text() const { return m_text; }
    void setText(const QString &text);
    QFont font() const { return m_font; }
    void setFont(const QFont &font);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    qreal devicePixelRatio() const { return m_dpr; }
    void setDevicePixelRatio(qreal ratio);
    int buildCount() const { return m_buildCount; }
    // The width a line of text has; a display formula wider than it is drawn smaller,
    // down to kMinDisplayScale. 0 means unknown (no scaling).
    qreal availableWidth() const { return m_availableWidth; }
    void setAvailableWidth(qreal width);
    // The scale a display formula of a natural width is drawn at in a given width.
    static qreal displayScale(qreal naturalWidth, qreal availableWidth);

    // For use without QML (and by tests): writes into a plain text document.
    void setDocument(QTextDocument *document);
    QTextDocument *document() const;
    const QList<InlineSpan> &spans() const { return m_spans; }
    static qint64 tokenizeCount();  // answers split into spans since start, for checking cache use
    static qint64 tokenizedLength();  // characters split into spans since start, for checking the work done

    // The text of a document range with each formula replaced by its source.
    Q_INVOKABLE QString sourceText(int start, int end) const;
    Q_INVOKABLE void copyRange(int start, int end) const;

    void classBegin() override {}
    void componentComplete() override;

    // The math is drawn a little larger than the text, as the math fonts run small.
    static constexpr qreal kMathScale = 1.15;
    static constexpr int kRawTexProperty = 0x100100;
    static constexpr qreal kMinDisplayScale = 0.7;

signals:
    void textDocumentChanged();
    void textChanged();
    void fontChanged();
    void colorChanged();
    void devicePixelRatioChanged();
    void availableWidthChanged();
    void built();

private:
    void rebuild();
    MathTextStyle baseStyle() const;
    void writeSpans(int fromSpan);

    QPointer<QQuickTextDocument> m_quickDocument;
    QPointer<QTextDocument> m_document;
    QString m_text;
    QFont m_font;
    QColor m_color = Qt::black;
    qreal m_dpr = 1.0;
    qreal m_availableWidth = 0;
    bool m_complete = false;
    int m_buildCount = 0;
    QList<InlineSpan> m_spans;
    QString m_cachedText;  // the span cache entry this view added last; null if none
    // The part of the text that stays as it is while the text grows, and its
    // spans: a streamed answer tokenizes only what follows it.
    QString m_stableText;
    QList<InlineSpan> m_stableSpans;
    MathTextStyle m_stableStyle;
    std::vector<int> m_spanStarts;  // document position where each span begins
    std::vector<qreal> m_naturalWidths;  // per span: a display formula's unscaled width, else 0
    QHash<QString, std::shared_ptr<const TexRendering>> m_images;  // resource name -> rendering kept alive
};
