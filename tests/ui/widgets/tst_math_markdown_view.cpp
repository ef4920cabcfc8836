/*
 * Checks a view that turns text with TeX, bold and code markup into a rich text document, at two
 * levels. Fixture drives the controller straight into a plain QTextDocument, for checks on blocks,
 * formats, copied text and amounts of work; QmlHost loads the real view into a window, for checks
 * on rendered pixels, geometry and scrolling. Several tests show the same text by two routes,
 * streamed in growing prefixes and set at once, and demand the same end state. The renderer's and
 * the controller's static counters run on through the whole process, so tests either compare them
 * with a value taken earlier or clear the cache first. Style and graphics backend are fixed once,
 * in initTestCase(), before the first window exists.
 */
#include "l10n/app_localizations.h"
#include "ui/tex/tex_renderer.h"
#include "ui/widgets/math_markdown_view.h"
#include "support/frame_grab.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>
#include <QtQml/qqmlextensionplugin.h>

// A statically linked QML module is registered only if its plugin class is referenced somewhere.
// Without this line, "import Brightlore" in the test scenes could fail to resolve.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {

// The size is in pixels, not points, so that measured ink positions and formula widths don't vary
// with the screen's DPI. The second family stands in where the first isn't installed.
QFont textFont(int px = 20)
{
    QFont f;
    f.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    f.setPixelSize(px);
    return f;
}

// A controller writing into a plain document, as the QML view does into its TextEdit's.
struct Fixture {
    // Declared before the controller, so it is destroyed after it: the controller holds a pointer
    // to this document for its whole life.
    QTextDocument doc;
    MathMarkdownViewController controller;
    explicit Fixture(const QString &text, QFont font = textFont())
    {
        // Initial values first and componentComplete() last, the order in which QML sets up an
        // object from its initial bindings.
        controller.setDocument(&doc);
        controller.setFont(font);
        controller.setColor(Qt::black);
        controller.setText(text);
        controller.componentComplete();
        // QTextDocument has a margin of its own by default; zero keeps it out of the layout. The
        // fixed text width makes line breaks the same in each Fixture.
        doc.setDocumentMargin(0);
        doc.setTextWidth(800);
    }
    int imageCount() const
    {
        // Counts characters, not fragments: neighbouring characters of one format share a
        // fragment, so two equal images side by side may come as one fragment of length 2. Each
        // image takes one character in the document.
        int n = 0;
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().isImageFormat())
                    n += it.fragment().length();
        return n;
    }
    QImage paint()
    {
        QImage img(820, int(doc.size().height()) + 10, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::white);
        QPainter p(&img);
        doc.drawContents(&p);
        return img;
    }
};

// Lowest row holding dark ink between two x positions.
int inkBottom(const QImage &img, int x0, int x1)
{
    // Rows are scanned from the bottom up, so the first dark pixel met is the lowest one. The
    // limit of 110 passes over the pale pixels of smoothed glyph edges. x1 is exclusive, and both
    // ends are clamped to the image. A range without ink, or a null image, gives -1.
    for (int y = img.height() - 1; y >= 0; --y)
        for (int x = std::max(0, x0); x < std::min(img.width(), x1); ++x)
            if (qGray(img.pixel(x, y)) < 110)
                return y;
    return -1;
}

// The view in a Material window, shown offscreen.
struct QmlHost {
    // The engine must outlive the objects made from it; declared before root, it is destroyed
    // after it. The three raw pointers below point into root's object tree and own nothing.
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickWindow *window = nullptr;
    QQuickItem *view = nullptr;
    QQuickItem *edit = nullptr;
    QString error;

    QmlHost(const QString &text, int px, int viewWidth = 600)
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The URL needn't exist as a resource: with setData() it is the base for relative names
        // and the name shown in error messages.
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls.Material
            import Brightlore
            ApplicationWindow {
                width: 640; height: 400; visible: true
                Material.theme: Material.Light
                property alias view: view
                MathMarkdownView { id: view; x: 10; y: 10; width: 600 }
            })",
                          QUrl(QStringLiteral("qrc:/test/Host.qml")));
        root.reset(component.create());
        // Keeps the reason for the failure and leaves window, view and edit null. A test has to
        // check ok() before it uses them, and prints error if that fails.
        if (!root) {
            error = component.errorString();
            return;
        }
        window = qobject_cast<QQuickWindow *>(root.get());
        view = root->property("view").value<QQuickItem *>();
        // Font and color go in before the text, because the controller's spans take up a changed
        // style only when the text next changes, as styleChangeAloneKeepsSpans() checks. The other
        // order could leave spans in the default style.
        QFont font = textFont(px);
        view->setProperty("font", font);
        view->setProperty("color", QColor(Qt::black));
        view->setProperty("text", text);
        edit = view->property("textEdit").value<QQuickItem *>();
        // The view starts at x = 10, so 40 extra pixels leave a strip of 30 to its right. For a
        // view of 700 the window is 740 wide and the strip runs from 710 to 740, where
        // wideDisplayFormulaShrinksThenScrolls() looks for stray ink.
        if (viewWidth != 600) {
            window->resize(viewWidth + 40, 400);
            view->setWidth(viewWidth);
        }
    }
    bool ok() const { return window && view && edit; }
    QImage grab()
    {
        // A window that never gets exposed gives a null image. inkBottom() turns that into -1, so
        // the baseline test fails on its own check instead of reading pixels that aren't there.
        if (!QTest::qWaitForWindowExposed(window))
            return {};
        return window->grabWindow();
    }
    // Window rectangle of the character at a position.
    QRectF charRect(int pos)
    {
        // positionToRectangle() describes the cursor at a position, not the character, so the
        // width comes from the distance to the next cursor position. Both positions must therefore
        // be on one line; across a line break the width would be wrong or negative.
        QRectF a, b;
        QMetaObject::invokeMethod(edit, "positionToRectangle", Q_RETURN_ARG(QRectF, a), Q_ARG(int, pos));
        QMetaObject::invokeMethod(edit, "positionToRectangle", Q_RETURN_ARG(QRectF, b), Q_ARG(int, pos + 1));
        const QPointF origin = edit->mapToScene(QPointF(0, 0));
        return QRectF(origin.x() + a.x(), origin.y() + a.y(), b.x() - a.x(), a.height());
    }
};

// The wording of the view's context menu items, in order.
QStringList menuTexts(QQuickItem *view)
{
    // Calls the view's own menu() function and insists that what it returns is also its
    // contextMenu property. If not, the list stays empty and the caller's comparison fails. An
    // index without an item gives an empty string, which keeps the others at their places.
    QStringList out;
    QVariant made;
    QMetaObject::invokeMethod(view, "menu", Q_RETURN_ARG(QVariant, made));
    QObject *menu = made.value<QObject *>();
    if (!menu || menu != view->property("contextMenu").value<QObject *>())
        return out;
    const int count = menu->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QQuickItem *item = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, i));
        out << (item ? item->property("text").toString() : QString());
    }
    return out;
}

} // namespace

// Qt Test runs each private slot as a test, after initTestCase(). A slot with a partner ending in
// _data runs once for each row that the partner adds, and reads the row with QFETCH.
class TstMathMarkdownView : public QObject {
    Q_OBJECT

private slots:
    // Both calls come too late once a window or a Controls import has been loaded, so they belong
    // here and not in a single test.
    void initTestCase()
    {
        // Grabbing an offscreen window needs the software scene graph.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // The program's style, whose menu box is what the menu test checks.
        QQuickStyle::setStyle(QStringLiteral("Material"));
    }

    void inlineFormulaSitsOnTheTextBaseline_data()
    {
        QTest::addColumn<int>("px");
        QTest::addColumn<QString>("text");
        // Position of the formula in the finished document, not in the source: markup characters
        // are gone and a formula counts as one character. In "x **b** `c` $...$ x" the characters
        // are x 0, space 1, b 2, space 3, c 4, space 5, formula 6.
        QTest::addColumn<int>("mathPos");
        QTest::newRow("x at 20px") << 20 << QStringLiteral("x $x$ x") << 2;
        QTest::newRow("x at 14px") << 14 << QStringLiteral("x $x$ x") << 2;
        // A formula deeper than the font's descent must still keep the baseline.
        QTest::newRow("deep fraction") << 20 << QStringLiteral("x $\\frac{a}{\\frac{b}{c}} x$ x") << 2;
        QTest::newRow("subscript") << 16 << QStringLiteral("x $y_{j_k} x$ x") << 2;
        // A small formula sharing its line with a tall one.
        QTest::newRow("small beside tall") << 20 << QStringLiteral("x $\\dfrac{a}{\\dfrac{b}{c}}$ $x$ x") << 4;
        QTest::newRow("tall beside bold and code") << 18 << QStringLiteral("x **b** `c` $\\sqrt{\\frac{1}{y}}\\,x$ x") << 6;
    }

    void inlineFormulaSitsOnTheTextBaseline()
    {
        QFETCH(int, px);
        QFETCH(QString, text);
        QFETCH(int, mathPos);
        QmlHost host(text, px);
        QVERIFY2(host.ok(), qPrintable(host.error));
        const QImage img = host.grab();
        const QRectF first = host.charRect(0);
        const QRectF math = host.charRect(mathPos);
        // An "x" has no descender, so its lowest ink marks the baseline. That holds for the first
        // character of each row's text and for the last letter of each formula, which makes the
        // two rows comparable. The extra 1 makes up for the truncation of the right edge to an
        // int.
        const int textBottom = inkBottom(img, int(first.left()), int(first.right()) + 1);
        // The formula ends in an "x" too; look at the right part of its image.
        const int mathBottom = inkBottom(img, int(math.right() - std::min(math.width(), px * 0.6)), int(math.right()));
        QVERIFY(textBottom > 0 && mathBottom > 0);
        // One row of difference is allowed for rounding and glyph smoothing.
        QVERIFY2(std::abs(textBottom - mathBottom) <= 1,
                 qPrintable(QStringLiteral("text baseline %1, math %2").arg(textBottom).arg(mathBottom)));
    }

    // Message widths of the session screen: beside the action buttons, and the
    // compact list below 520 pixels with the buttons underneath.
    void wideDisplayFormulaShrinksThenScrolls_data()
    {
        // The rows fall on both sides of the point where shrinking to 70 % is enough. 1.2 and 1.3
        // times the width come down to 0.84 and 0.91 and fit; 2.0 and 1.8 come down to 1.4 and
        // 1.26 and must scroll.
        QTest::addColumn<int>("width");
        QTest::addColumn<qreal>("overflow");  // natural width over the available width
        QTest::newRow("wide list, a little too wide") << 700 << 1.2;
        QTest::newRow("wide list, far too wide") << 700 << 2.0;
        QTest::newRow("compact list, a little too wide") << 460 << 1.3;
        QTest::newRow("compact list, far too wide") << 460 << 1.8;
    }

    void wideDisplayFormulaShrinksThenScrolls()
    {
        QFETCH(int, width);
        QFETCH(qreal, overflow);
        const int px = 16;
        const qreal mathPx = px * MathMarkdownViewController::kMathScale;
        // Terms are added until the formula, measured at the size the view is expected to use,
        // reaches the wanted width. It can overshoot by up to one term, so the natural width is
        // measured again afterwards instead of being taken as overflow * width.
        QString tex = QStringLiteral("S = \\frac{1}{2}");
        int terms = 1;
        while (TexRenderer::render(tex, TexStyleMode::Display, mathPx, Qt::black)->width < overflow * width)
            tex += QStringLiteral(" + \\frac{x_{%1}^2}{%1}").arg(++terms);
        const qreal natural = TexRenderer::render(tex, TexStyleMode::Display, mathPx, Qt::black)->width;
        QmlHost host(QStringLiteral("The sum is\n$$") + tex + QStringLiteral("$$\nwhich is what we wanted."), px, width);
        QVERIFY2(host.ok(), qPrintable(host.error));
        // The width reaches the controller by way of the view, so it is polled for. Until it has
        // arrived, the image width and the scrolling state may still belong to another width.
        QTRY_COMPARE(host.view->property("controller").value<QObject *>()->property("availableWidth").toReal(), qreal(width));
        QVERIFY(QTest::qWaitForWindowExposed(host.window));
        // The condition is checked again on the returned picture, so a window that never shows
        // content fails here and not in a later pixel check.
        const QImage shot = grabFrameShowing(host.window, frameHasContent);
        QVERIFY(frameHasContent(shot));
        // Pictures are kept only if the variable names a directory. The directory must exist, as
        // QImage::save() doesn't create it; a failed save doesn't fail the test.
        const QString dir = qEnvironmentVariable("BRIGHTLORE_VIEW_SHOTS");
        if (!dir.isEmpty())
            shot.save(QStringLiteral("%1/wide-formula-%2-%3.png").arg(dir).arg(width).arg(overflow));

        QTextDocument *doc = host.view->property("controller").value<MathMarkdownViewController *>()->document();
        // The loop keeps the last image it meets, which is enough here: the text holds a single
        // formula.
        QTextImageFormat image;
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().isImageFormat())
                    image = it.fragment().charFormat().toImageFormat();
        QVERIFY(image.isValid());
        const bool scrolls = host.view->property("scrollsSideways").toBool();
        // The limit is 0.98 and not 1 because the formula may be somewhat wider than overflow *
        // width. At width 460 and overflow 1.3 the formula is at least 598 wide, and 70 % of that
        // is about 419, well inside the view.
        if (overflow * MathMarkdownViewController::kMinDisplayScale <= 0.98) {
            // Drawn smaller to fit, never below 70 %.
            QVERIFY2(image.width() <= width, qPrintable(QString::number(image.width())));
            // Two pixels of slack for rounding. The lower bound catches a formula shrunk further
            // than the limit even though its width would fit.
            QVERIFY(image.width() >= 0.7 * natural - 2);
            QVERIFY(!scrolls);
            // No sideways bar is made for an answer that fits.
            QVERIFY(!host.view->property("sidewaysBar").value<QQuickItem *>());
        } else {
            // At 70 %, and the answer scrolls sideways.
            QVERIFY2(std::abs(image.width() - 0.7 * natural) < 3,
                     qPrintable(QStringLiteral("%1 of %2").arg(image.width()).arg(natural)));
            QVERIFY(scrolls);
            QObject *flick = host.view->property("flickable").value<QObject *>();
            // The content must be at least as wide as the image, or the formula's right end could
            // not be scrolled into view.
            QVERIFY(flick->property("contentWidth").toReal() >= image.width());
            QVERIFY(flick->property("interactive").toBool());
            // Its sideways bar lies along the bottom of the answer, below the text.
            auto *bar = host.view->property("sidewaysBar").value<QQuickItem *>();
            QVERIFY(bar);
            QVERIFY(bar->isVisible());
            auto *flickItem = qobject_cast<QQuickItem *>(flick);
            QCOMPARE(bar->width(), flickItem->width());
            QCOMPARE(bar->y() + bar->height(), flickItem->height());
            // The bar's height is added to the text's height, so the bar takes room of its own and
            // doesn't cover the last line.
            QCOMPARE(flickItem->height(),
                     host.view->property("textEdit").value<QQuickItem *>()->implicitHeight() + bar->height());
        }
        // Nothing is drawn past the view's right edge.
        const int edge = int(host.view->mapToScene(QPointF(width, 0)).x()) + 1;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = edge; x < shot.width(); ++x)
                QVERIFY2(qGray(shot.pixel(x, y)) > 200, qPrintable(QStringLiteral("ink at %1,%2").arg(x).arg(y)));
    }

    void displayFormulaStandsOnItsOwnLine()
    {
        // The formula is written in the middle of a line, yet it has to get a block of its own.
        // The blocks around it keep their spaces, so the text is split and not trimmed.
        Fixture f(QStringLiteral("before $$\\sum_{i=1}^n i$$ after"));
        QCOMPARE(f.imageCount(), 1);
        QCOMPARE(f.doc.blockCount(), 3);
        QCOMPARE(f.doc.begin().text(), QStringLiteral("before "));
        QCOMPARE(f.doc.begin().next().text(), QString(QChar::ObjectReplacementCharacter));
        QCOMPARE(f.doc.lastBlock().text(), QStringLiteral(" after"));
    }

    void unparsableTexShowsItsSource()
    {
        // Two different cases in one text: dollar signs that run together, and a command the
        // renderer doesn't know. Neither gives an image, and the document's text equals the input
        // character for character, delimiters included.
        Fixture f(QStringLiteral("a $a$$b$ and $\\unknown{x}$ z"));
        QCOMPARE(f.imageCount(), 0);
        QCOMPARE(f.doc.toPlainText(), QStringLiteral("a $a$$b$ and $\\unknown{x}$ z"));
    }

    void boldAndCodeFormats()
    {
        Fixture f(QStringLiteral("a **b** `c`"));
        QCOMPARE(f.doc.toPlainText(), QStringLiteral("a b c"));
        // A cursor's charFormat() is that of the character before it. In "a b c" position 3
        // therefore reads the "b" at index 2, and position 5 the "c" at index 4.
        QTextCursor c(&f.doc);
        c.setPosition(3);  // after "b"
        QCOMPARE(c.charFormat().fontWeight(), 600);
        c.setPosition(5);  // after "c"
        QCOMPARE(c.charFormat().fontFamilies().toStringList().value(0), QStringLiteral("Cascadia Mono"));
        QCOMPARE(c.charFormat().font().pixelSize(), 19);
    }

    void copyGivesFormulaSource()
    {
        Fixture f(QStringLiteral("area $\\pi r^2$ and\n$$x$$"));
        // characterCount() includes the final block's separator, so one less is the last valid
        // cursor position.
        const int end = f.doc.characterCount() - 1;
        QCOMPARE(f.controller.sourceText(0, end), QStringLiteral("area $\\pi r^2$ and\n$$x$$\n"));
        // "area " fills positions 0 to 4, so the range 5 to 6 is the formula's single character,
        // and it comes back as the whole TeX source with its dollar signs. The end of a range is
        // exclusive, as the copy of 0 to 4 without the space shows too.
        QCOMPARE(f.controller.sourceText(5, 6), QStringLiteral("$\\pi r^2$"));
        f.controller.copyRange(0, 4);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("area"));
    }

    void styleChangeAloneKeepsSpans()
    {
        Fixture f(QStringLiteral("hello $x$"));
        // A span stores the style that was current when it was built. The new size of 30 and the
        // red color therefore show up in spans only after the next real text change, and that
        // change costs exactly one build.
        const int builds = f.controller.buildCount();
        QFont bigger = textFont(30);
        f.controller.setFont(bigger);
        f.controller.setColor(Qt::red);
        QCOMPARE(f.controller.buildCount(), builds);
        QCOMPARE(f.controller.spans().front().style.fontSize, qreal(20));
        f.controller.setText(QStringLiteral("hello $y$"));
        QCOMPARE(f.controller.buildCount(), builds + 1);
        QCOMPARE(f.controller.spans().front().style.fontSize, qreal(30));
        QCOMPARE(f.controller.spans().front().style.color, QColor(Qt::red));
        // The same text again is no change at all.
        f.controller.setText(QStringLiteral("hello $y$"));
        QCOMPARE(f.controller.buildCount(), builds + 1);
    }

    void streamingGrowthMatchesAFreshBuild()
    {
        const QString full = QStringLiteral("We have $x^2$ and **bold** then $$\\frac{1}{2}$$ and `code` $y$ end");
        QTextDocument doc;
        MathMarkdownViewController streaming;
        streaming.setDocument(&doc);
        streaming.setFont(textFont());
        streaming.componentComplete();
        // Empties the cache so that the count at the end covers this test's formulas only. The
        // text is 66 characters long and set 66 times; a cache entry for each update would break
        // the limit of 40.
        TexRenderer::clearCache();
        // Growing by one character passes through each half-written state, such as "$x^" or
        // "**bol", with its closing mark still to come. None of them may leave a trace in the
        // final document.
        for (int n = 1; n <= full.size(); ++n)
            streaming.setText(full.left(n));
        Fixture fresh(full);
        QCOMPARE(doc.toPlainText(), fresh.doc.toPlainText());
        QCOMPARE(streaming.sourceText(0, doc.characterCount() - 1),
                 fresh.controller.sourceText(0, fresh.doc.characterCount() - 1));
        QCOMPARE(doc.blockCount(), fresh.doc.blockCount());
        // Each distinct formula text was laid out once, not once per update.
        QVERIFY(TexRenderer::cachedCount() < 40);
    }

    void reshownAnswerDoesNoLayoutWork()
    {
        // The first Fixture is gone before the second is built, so the second can't lean on its
        // document or controller. Only what outlives them, such as the renderer's cache, can save
        // the layout work.
        const QString answer = QStringLiteral("So $\\frac{a}{b}$ and $$\\sqrt{x^2+1}$$ hold, also $\\alpha_1$.");
        {
            Fixture first(answer);
            QCOMPARE(first.imageCount(), 3);
        }
        const qint64 layouts = TexRenderer::layoutCount();
        Fixture again(answer);
        QCOMPARE(again.imageCount(), 3);
        QCOMPARE(TexRenderer::layoutCount(), layouts);
    }

    // Every streamed prefix used to take a span cache slot, so one long answer
    // pushed the finished ones out and they were split into spans again.
    void finishedAnswerOutlivesALongStream()
    {
        const QString answer = QStringLiteral("Finished: $\\frac{p}{q}$ and $$\\int_0^1 t\\,dt$$ done.");
        {
            Fixture first(answer);
            QCOMPARE(first.imageCount(), 2);
        }
        QString streamed;
        // One step is 23 characters long for i below 10 and 25 from there on, 980 in all. The loop
        // below thus makes 980 updates with as many different texts.
        for (int i = 0; i < 40; ++i)
            streamed += QStringLiteral("Step %1: $x_{%1}$ grows. ").arg(i);
        QVERIFY(streamed.size() > 600);  // well over the cache's 256 entries of updates
        {
            // Braces are needed: with parentheses, "Fixture streaming(QString())" would declare a
            // function.
            Fixture streaming{QString()};
            for (int n = 1; n <= streamed.size(); ++n)
                streaming.controller.setText(streamed.left(n));
        }
        // Both counters are read after the stream and before either answer is shown again, so the
        // comparisons at the end cover the finished answer and the streamed one together.
        const qint64 tokenized = MathMarkdownViewController::tokenizeCount();
        const qint64 layouts = TexRenderer::layoutCount();
        Fixture again(answer);
        QCOMPARE(again.imageCount(), 2);
        // The streamed answer, now finished, is kept as well.
        Fixture streamedAgain(streamed);
        QCOMPARE(streamedAgain.imageCount(), 40);
        QCOMPARE(MathMarkdownViewController::tokenizeCount(), tokenized);
        QCOMPARE(TexRenderer::layoutCount(), layouts);
    }

    // A streamed answer of many paragraphs ends as the same document as the
    // finished answer shown at once, and each update splits only the text
    // after the last finished paragraph into spans.
    void streamedAnswerTokenizesOnlyItsEnd()
    {
        QString answer;
        for (int p = 0; p < 30; ++p)
            answer += QStringLiteral("Paragraph %1: we add $\\frac{%1}{2}$ and **bold** words, then\n\n"
                                     "$$\\sum_{k=1}^{%1} k$$\n\n")
                          .arg(p);
        Fixture streaming{QString()};
        const qint64 before = MathMarkdownViewController::tokenizedLength();
        qint64 shownLength = 0;
        // The bound of size + 40 makes the last step reach the whole text, as left() with too
        // large a count returns all of it. With 100 characters, n would be 40, 80 and 120, and
        // shownLength 40 + 80 + 100 = 220.
        for (qsizetype n = 40; n < answer.size() + 40; n += 40) {
            streaming.controller.setText(answer.left(n));
            shownLength += std::min(n, answer.size());
        }
        const qint64 tokenized = MathMarkdownViewController::tokenizedLength() - before;
        // Splitting the whole text at every update would come to shownLength.
        QVERIFY2(tokenized * 10 < shownLength, qPrintable(QStringLiteral("%1 of %2").arg(tokenized).arg(shownLength)));
        Fixture whole(answer + QStringLiteral(" "));  // not the streamed text's cache entry
        whole.controller.setText(answer);
        QCOMPARE(streaming.doc.toPlainText(), whole.doc.toPlainText());
        // The HTML also carries block and character formats, which the plain text can't show. The
        // count of 60 is one inline and one display formula for each of the 30 paragraphs.
        QCOMPARE(streaming.doc.toHtml(), whole.doc.toHtml());
        QCOMPARE(streaming.imageCount(), 60);
    }

    // An answer streamed into the real view in pieces of random sizes, a
    // frame drawn after each, ends as the same document, height and picture
    // as the whole answer shown at once: a block the view lost or drew twice
    // while it grew would show in one of them.
    void streamedViewMatchesAFreshView_data()
    {
        // A fixed seed gives the same sequence of piece sizes on each run, so a failing row can be
        // repeated.
        QTest::addColumn<quint32>("seed");
        QTest::newRow("seed 1") << 1u;
        QTest::newRow("seed 7") << 7u;
        QTest::newRow("seed 2024") << 2024u;
    }

    void streamedViewMatchesAFreshView()
    {
        QFETCH(quint32, seed);
        const QString answer = QStringLiteral(
            "First we write $x^2 + y^2 = r^2$ and **keep** it in mind.\n\n"
            "$$\\int_0^1 x\\,dx = \\frac{1}{2}$$\n\n"
            "- one item with $a_1$\n- two items, `code` here\n- three\n\n"
            "```\nfor i in range(3):\n    print(i)\n```\n\n"
            "\u6211\u4eec\u6765\u7b97\u4e00\u4e0b $\\sqrt{2}$ \u7684\u503c\uff0c\u518d\u770b\u770b\u3002\n\n"
            "Then $$\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$$ holds, and the last words trail off");
        QmlHost streaming(QString(), 16);
        QmlHost fresh(answer, 16);
        QVERIFY2(streaming.ok() && fresh.ok(), qPrintable(streaming.error + fresh.error));
        // Both windows need the same size for their pictures to be compared pixel by pixel, and
        // enough height to show the whole answer.
        for (QmlHost *host : {&streaming, &fresh})
            host->window->resize(640, 900);
        QVERIFY(QTest::qWaitForWindowExposed(streaming.window));
        QRandomGenerator random(seed);
        for (qsizetype n = 0; n < answer.size();) {
            // bounded(60) gives 0 to 59, so a piece is 1 to 60 characters long. The added 1
            // guarantees progress and thereby the end of the loop; the minimum makes the last
            // piece stop at the end of the text.
            n = std::min(answer.size(), n + 1 + qsizetype(random.bounded(60)));
            streaming.view->setProperty("text", answer.left(n));
            QVERIFY(!streaming.window->grabWindow().isNull());  // the frame takes each step
        }
        auto documentOf = [](QmlHost &host) {
            return host.view->property("controller").value<MathMarkdownViewController *>()->document();
        };
        // Compared from the inside out: document, text height, view height, then pixels. If only
        // the last comparison fails, the document is right and the drawing of it went wrong.
        QCOMPARE(documentOf(streaming)->toHtml(), documentOf(fresh)->toHtml());
        QCOMPARE(streaming.edit->implicitHeight(), fresh.edit->implicitHeight());
        QCOMPARE(streaming.view->implicitHeight(), fresh.view->implicitHeight());
        QVERIFY(streaming.view->implicitHeight() < 860);  // all of it in the window
        const QImage shown = streaming.grab();
        const QImage whole = fresh.grab();
        // Must come before the comparison, because two null images count as equal.
        QVERIFY(!shown.isNull() && !whole.isNull());
        QVERIFY(shown == whole);
    }

    void qmlViewLoadsUnderMaterial()
    {
        // A broken binding in the view shows up as a warning naming its file.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("MathMarkdownView\\.qml")));
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The C++ raw string passes backslashes on untouched, but the QML string literal inside
        // still has escapes: "\\frac" there becomes \frac, and "\n" a line break.
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls.Material
            import Brightlore
            ApplicationWindow {
                width: 500; height: 300; visible: true
                Material.theme: Material.Light
                property alias view: view
                MathMarkdownView {
                    id: view
                    width: 480
                    text: "解方程 $x^2 - 5x + 6 = 0$，由求根公式 $x = \\frac{-b \\pm \\sqrt{b^2-4ac}}{2a}$ 得 **两个根**，代码 `x = 2`：\n$$x_1 = 2, \\quad x_2 = 3$$\n所以 $\\sum_{i=1}^{n} x_i$ 和 \\(\\int_0^1 f(x)\\,dx\\) 都可以计算。"
                    font.pixelSize: 18
                }
            })",
                          QUrl(QStringLiteral("qrc:/test/Host.qml")));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(root.get());
        QVERIFY(window);
        auto *view = root->property("view").value<QQuickItem *>();
        QVERIFY(view);
        QObject *controller = view->property("controller").value<QObject *>();
        QVERIFY(controller);
        // Text, font size and width are all set while the view is created, and together they may
        // cost only one build.
        QCOMPARE(controller->property("buildCount").toInt(), 1);
        QTRY_VERIFY(view->implicitHeight() > 50);
        auto *edit = view->property("textEdit").value<QQuickItem *>();
        QVERIFY(edit);
        QVERIFY(edit->property("selectByMouse").toBool());
        QVERIFY(edit->property("readOnly").toBool());
        // No text table in this engine: the menu falls back to English.
        QCOMPARE(menuTexts(view), (QStringList{QStringLiteral("Copy"), QStringLiteral("Select All")}));
        auto *mmv = qobject_cast<MathMarkdownViewController *>(controller);
        QVERIFY(mmv && mmv->document());
        // The five are two formulas in the first sentence, the display formula, the sum and the
        // one in \( \). The `x = 2` in backquotes is code and doesn't count.
        QCOMPARE(mmv->document()->toPlainText().count(QChar::ObjectReplacementCharacter), 5);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QImage shot = window->grabWindow();
        QVERIFY(!shot.isNull());
        if (!qEnvironmentVariableIsEmpty("BRIGHTLORE_VIEW_SHOT"))
            shot.save(qEnvironmentVariable("BRIGHTLORE_VIEW_SHOT"));
        // Select all and copy: the clipboard gets the formulas' source.
        QVERIFY(QMetaObject::invokeMethod(edit, "selectAll"));
        mmv->copyRange(edit->property("selectionStart").toInt(), edit->property("selectionEnd").toInt());
        const QString copied = QGuiApplication::clipboard()->text();
        // Each formula comes back with the delimiters it was written with: $, $$ on a line of its
        // own, and \( \).
        QVERIFY2(copied.startsWith(QStringLiteral("解方程 $x^2 - 5x + 6 = 0$，")), qPrintable(copied));
        QVERIFY(copied.contains(QStringLiteral("\n$$x_1 = 2, \\quad x_2 = 3$$\n")));
        QVERIFY(copied.contains(QStringLiteral("\\(\\int_0^1 f(x)\\,dx\\)")));
        // The text changes: spans rebuilt once more.
        view->setProperty("text", QStringLiteral("now $y$"));
        QCOMPARE(controller->property("buildCount").toInt(), 2);
        QCOMPARE(mmv->document()->toPlainText(), QStringLiteral("now ") + QChar(QChar::ObjectReplacementCharacter));
    }

    void contextMenuFollowsTheTextTable()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("MathMarkdownView\\.qml")));
        // Declared before the engine, so destroyed after it. A context property doesn't hand over
        // ownership, and bindings in the engine may use the object until the end.
        AppLocalizations l10n;
        l10n.setLocale(QLocale(QStringLiteral("zh_CN")));
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Set before create(), so that the name is already there when the view's bindings are
        // first evaluated.
        engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import Brightlore
            MathMarkdownView { width: 300; text: "a $x$" })",
                          QUrl(QStringLiteral("qrc:/test/Host.qml")));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *view = qobject_cast<QQuickItem *>(root.get());
        QVERIFY(view);
        // The list stands in parentheses because the preprocessor would otherwise take the comma
        // between its items for one between macro arguments.
        QCOMPARE(menuTexts(view), (QStringList{QStringLiteral("复制"), QStringLiteral("全选")}));
        // The view stays the same and only the locale changes, so this fails if the menu keeps the
        // wording it was first made with.
        l10n.setLocale(QLocale(QLocale::English));
        QCOMPARE(menuTexts(view), (QStringList{QStringLiteral("Copy"), QStringLiteral("Select All")}));
    }

    void contextMenuDrawsItsBox()
    {
        // Copy and Select All in the menu's box over the answer, with software
        // rendering too: the style draws the box through a shadow layer,
        // which that renderer leaves out, and the items stood on the text.
        AppLocalizations l10n;
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
        QQmlComponent component(&engine);
        // A strong window color with white text on it, so that a menu box that isn't drawn leaves
        // something clearly different in its place.
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls
            import Brightlore
            ApplicationWindow {
                width: 480; height: 360; visible: true
                color: "#2f5d8a"
                property alias view: view
                MathMarkdownView { id: view; anchors.fill: parent; color: "white"; text: "a $x$ and more text" }
            })",
                          QUrl(QStringLiteral("qrc:/test/MenuHost.qml")));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(root.get());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *view = root->property("view").value<QQuickItem *>();
        QVariant made;
        QMetaObject::invokeMethod(view, "menu", Q_RETURN_ARG(QVariant, made));
        QObject *menu = made.value<QObject *>();
        QVERIFY(menu);
        menu->setProperty("x", 40);
        menu->setProperty("y", 40);
        QMetaObject::invokeMethod(menu, "open");
        // "opened" turns true only once the enter transition is over; a picture taken before that
        // could show a box that is half faded in.
        QTRY_VERIFY(menu->property("opened").toBool());
        QVERIFY(waitUntilSettled(window, menu->property("background").value<QQuickItem *>()));
        // The same condition decides which frame to take and then judges it, so a box that never
        // appears fails the last check.
        const QImage shot = grabFrameShowing(window, [&](const QImage &i) { return popupBoxDrawn(i, menu); });
        QVERIFY(popupBoxDrawn(shot, menu));
    }
};

// Creates the application object before the tests run; windows, fonts and the clipboard need it.
// The moc file is included after the class because a Q_OBJECT class declared in a .cpp file has no
// header through which moc's code could see it.
QTEST_MAIN(TstMathMarkdownView)
#include "tst_math_markdown_view.moc"
