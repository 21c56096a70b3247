// The application shell: resources, the main window, the random user name, the donation dialog.
#include "donation.h"
#include "mail_browser.h"
#include "random_name.h"
#include "request_form.h"
#include "settings.h"
#include "support/capture_stdout.h"
#include "window.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QGridLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QResource>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <memory>

// Runs the start-up steps and then the real widgets of one process through their states, so the
// order of the slots matters. Resources and translations are loaded first, and the resource check
// must come before anything opens a window. window_shape then builds the window once with
// build_window, and the slots after it read and change the same global widgets. A slot that alters
// them puts back what later ones rely on, and the donation dialog is opened and closed within its
// own slot.
class test_shell : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void resources_load_before_any_window();
    void opengl_left_unloaded_data();
    void opengl_left_unloaded();
    void centring_data();
    void centring();
    void window_shape();
    void widgets_in_their_cells();
    void random_names_have_their_shape();
    void ticking_fills_and_locks_the_field();
    void donation_dialog();
    void qt_texts_in_chinese_data();
    void qt_texts_in_chinese();
};

void test_shell::initTestCase()
{
    // Qt asks for these calls when resources sit in a static library, where the linker may drop
    // the code that registers them. The paths under ":/" would then not be found.
    Q_INIT_RESOURCE(ic);
    Q_INIT_RESOURCE(zan);
    // Comes before any widget exists, so that the menus made later take their texts from the
    // catalog; qt_texts_in_chinese rests on this call.
    use_qt_translations();
}

void test_shell::resources_load_before_any_window()
{
    // A precondition as much as a check: it fails if a slot that builds a window is moved ahead of
    // this one.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
    const QImage icon(QStringLiteral(":/ic.ico"));
    QCOMPARE(icon.size(), QSize(64, 64));
    QVERIFY(icon.hasAlphaChannel());
    const QImage picture(QStringLiteral(":/wx.jpg"));
    QCOMPARE(picture.size(), QSize(436, 466));

    // Only files are listed, so directories that Qt registers for its own resources do not count.
    // QDir sorts by name by default, which gives this order. A further file at the root fails here
    // until it is listed.
    QCOMPARE(QDir(QStringLiteral(":/")).entryList(QDir::Files),
        QStringList({ QStringLiteral("ic.ico"), QStringLiteral("wx.jpg") }));
    // Compiled into the program, uncompressed, so that nothing is read from the disk for them.
    for (const char *path : { ":/ic.ico", ":/wx.jpg" }) {
        const QResource resource(QString::fromLatin1(path));
        QVERIFY(resource.isValid());
        QVERIFY(resource.data() != nullptr && resource.size() > 0);
        QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    }
    // Every picture the icon file holds decodes; it holds one, 64 by 64, which Qt scales down.
    QImageReader icons(QStringLiteral(":/ic.ico"));
    // Collected first and compared as a whole afterwards: a reader that finds no image skips the
    // loop and leaves an empty list, which fails the comparison too.
    QList<QSize> sizes;
    for (int i = 0; i < icons.imageCount(); ++i) {
        QVERIFY(icons.jumpToImage(i));
        const QImage each = icons.read();
        QVERIFY2(!each.isNull(), qPrintable(icons.errorString()));
        sizes << each.size();
    }
    QCOMPARE(sizes, QList<QSize> { QSize(64, 64) });
}

void test_shell::opengl_left_unloaded_data()
{
    // An unset variable and an empty one both read as an empty array, so this flag tells the two
    // cases apart.
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("unset") << false << QByteArray() << QByteArray("none");
    QTest::newRow("empty, which Qt reads as unset") << true << QByteArray() << QByteArray("none");
    QTest::newRow("the user's choice stands")
        << true << QByteArray("xcb_egl") << QByteArray("xcb_egl");
}

void test_shell::opengl_left_unloaded()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, result);
    const QByteArray before = qgetenv("QT_XCB_GL_INTEGRATION");
    // qgetenv alone cannot say whether an empty value was set or missing, and the restoring below
    // needs to know.
    const bool was_set = qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
    if (set)
        qputenv("QT_XCB_GL_INTEGRATION", given);
    else
        qunsetenv("QT_XCB_GL_INTEGRATION");
    leave_opengl_unloaded();
    // Read before the restoring, and compared only after it: a failed QCOMPARE returns at once and
    // would otherwise leave this row's value in the environment for the next tests.
    const QByteArray after = qgetenv("QT_XCB_GL_INTEGRATION");
    if (was_set)
        qputenv("QT_XCB_GL_INTEGRATION", before);
    else
        qunsetenv("QT_XCB_GL_INTEGRATION");
    QCOMPARE(after, result);
}

void test_shell::centring_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("top_left");
    // The numbers follow QRect's integer centre. The area's centre is 899 / 2 = 449 by 699 / 2 =
    // 349; the 800 by 500 window reaches 399 and 249 back from its own centre, which gives 50,
    // 100.
    QTest::newRow("900x700 at the origin") << QRect(0, 0, 900, 700) << QPoint(50, 100);
    QTest::newRow("1920x1040 under a top bar") << QRect(0, 40, 1920, 1040) << QPoint(560, 310);
    QTest::newRow("second screen to the right") << QRect(1920, 0, 1280, 1024) << QPoint(2160, 262);
    // The centre is kept even when the window does not fit: 319 - 399 = -80 and 239 - 249 = -10,
    // with no clamping to the screen's edge.
    QTest::newRow("smaller than the window") << QRect(0, 0, 640, 480) << QPoint(-80, -10);
    // Here halving the spare space would give 50, 100, while QRect gives 450 - 399 = 51 and 350 -
    // 249 = 101. This row tells the two ways of rounding apart.
    QTest::newRow("odd sizes round as Qt does") << QRect(0, 0, 901, 701) << QPoint(51, 101);
}

void test_shell::centring()
{
    QFETCH(QRect, available);
    QFETCH(QPoint, top_left);
    // The window starts away from the origin, so a result that kept part of its old position would
    // show.
    QCOMPARE(centred_top_left(QRect(500, 500, 800, 500), available), top_left);
}

void test_shell::window_shape()
{
    build_window(built_in_settings(), make_headers(built_in_settings().host));
    w->show();
    // Geometry is read only once the window system has shown the window, as its position may not
    // be settled before.
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QCOMPARE(w->windowTitle(), QStringLiteral("临时邮箱-关闭后失效"));
    QVERIFY(!w->windowIcon().isNull());
    QCOMPARE(w->size(), QSize(800, 500));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // pos() and frameGeometry() include the frame while size() does not. The expected corner is
    // worked out from 800 by 500, whatever the decorations add.
    QCOMPARE(w->frameGeometry().topLeft(),
        centred_top_left(QRect(w->frameGeometry().topLeft(), QSize(800, 500)), available));
    QCOMPARE(w->pos(), centred_top_left(QRect(500, 500, 800, 500), available));
    QCOMPARE(w->layout(), gbox);
}

void test_shell::widgets_in_their_cells()
{
    struct cell
    {
        QWidget *widget;
        int row, column, column_span;
        QString text;
    };
    const QList<cell> cells = {
        { lable_text, 0, 1, 1, QStringLiteral("请输入邮箱用户名:") },
        { line, 0, 2, 1, QString() },
        { mail, 0, 3, 1, QStringLiteral("@") + QString::fromUtf8(built_in::mail_domain) },
        { check, 0, 4, 1, QStringLiteral("随机用户名") },
        { but, 0, 5, 1, QStringLiteral("开始申请") },
        { lable_time, 1, 1, 1, QStringLiteral("定时刷新邮箱(10秒):") },
        { line_time, 1, 2, 1, QStringLiteral("10") },
        { but2, 1, 3, 1, QStringLiteral("捐赠") },
        { tber, 2, 1, 5, QString() },
    };
    // Direct children only, since a text view or a field has inner widgets of its own. With the
    // layout's count below, a widget added without a row in the table fails the test.
    QCOMPARE(
        w->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size(), cells.size());
    QCOMPARE(gbox->count(), cells.size());
    for (const cell &c : cells) {
        int row, column, row_span, column_span;
        gbox->getItemPosition(gbox->indexOf(c.widget), &row, &column, &row_span, &column_span);
        QCOMPARE(QList<int>({ row, column, row_span, column_span }),
            QList<int>({ c.row, c.column, 1, c.column_span }));
        // Read as a property so that labels, fields and buttons go through one line. A widget
        // without a "text" property gives an empty string, as the row for tber expects.
        QCOMPARE(c.widget->property("text").toString(), c.text);
        QCOMPARE(c.widget->isEnabled(), c.widget != line_time);
    }
    QCOMPARE(line->toolTip(), QStringLiteral("请输入英文字符和数字大于6个字符"));
    // The tooltip asks for more than six characters, but the field itself enforces nothing: its
    // length limit is Qt's default and it has no validator.
    QCOMPARE(line->maxLength(), QLineEdit().maxLength());
    QVERIFY(!line->validator());
    QVERIFY(tber->isReadOnly());
    QVERIFY(tber->toPlainText().isEmpty());
    QVERIFY(!check->isChecked());
}

void test_shell::random_names_have_their_shape()
{
    const QRegularExpression shape(QStringLiteral("^[a-z]{6}[0-9]{5}$"));
    QSet<QString> seen;
    QVector<int> letters(26), digits(10);
    for (int i = 0; i < 5000; ++i) {
        const QString name = random_name();
        QVERIFY2(shape.match(name).hasMatch(), qPrintable(name));
        seen.insert(name);
        for (int k = 0; k < 6; ++k)
            ++letters[name[k].unicode() - 'a'];
        for (int k = 6; k < 11; ++k)
            ++digits[name[k].unicode() - '0'];
    }
    // There are 26^6 * 10^5, about 3 * 10^13, possible names, so a repeat among 5000 fair draws
    // has a chance of well under one in a million.
    QCOMPARE(seen.size(), 5000);
    // 30000 letters and 25000 digits: every one of them drawn, none far from its share.
    for (int n : letters)
        QVERIFY2(n > 900 && n < 1400, qPrintable(QString::number(n)));
    // The fair shares are 30000 / 26, about 1154 for a letter, and 2500 for a digit. The bounds
    // lie more than six standard deviations away, so chance alone hardly fails them.
    for (int n : digits)
        QVERIFY2(n > 2200 && n < 2800, qPrintable(QString::number(n)));
}

void test_shell::ticking_fills_and_locks_the_field()
{
    const QRegularExpression shape(QStringLiteral("^[a-z]{6}[0-9]{5}$"));
    capture_stdout out;
    line->setText(QStringLiteral("typed"));

    // Clicked near the left edge, on the indicator: a check box reacts only over its indicator and
    // label, and the layout may make it wider than both.
    QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(5, check->height() / 2));
    QVERIFY(check->isChecked());
    const QString first = line->text();
    QVERIFY(shape.match(first).hasMatch());
    QVERIFY(!line->isEnabled());
    QTest::keyClicks(line, QStringLiteral("x"));
    QCOMPARE(line->text(), first);

    // Unticking unlocks the field but keeps the drawn name, so that the user can edit it.
    check->setChecked(false);
    QVERIFY(line->isEnabled());
    QCOMPARE(line->text(), first);

    check->setChecked(true);
    const QString second = line->text();
    QVERIFY(shape.match(second).hasMatch());
    QVERIFY(second != first);
    // Each tick prints the name it drew as one line, and unticking prints nothing.
    QCOMPARE(out.lines(), QStringList({ first, second }));
    check->setChecked(false);
}

void test_shell::donation_dialog()
{
    // The second round shows that the dialog can be opened again after it was closed.
    for (int round = 0; round < 2; ++round) {
        bool inspected = false;
        // wxbox_click returns only once the dialog is closed. The timer is therefore set
        // beforehand and fires inside the dialog's own event loop.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("赞助作者"));
            QCOMPARE(dialog->size(), QSize(430, 430));
            QVERIFY(!dialog->parentWidget());
            QVERIFY(dialog->windowFlags() & Qt::CustomizeWindowHint);
            QVERIFY(!(dialog->windowFlags()
                & (Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                    | Qt::WindowMinMaxButtonsHint)));
            const auto labels = dialog->findChildren<QLabel *>();
            const auto buttons = dialog->findChildren<QPushButton *>();
            QCOMPARE(labels.size(), 1);
            QCOMPARE(buttons.size(), 1);
            QCOMPARE(labels[0]->geometry(), QRect(0, 0, 430, 430));
            QCOMPARE(labels[0]->pixmap(Qt::ReturnByValue).size(), QSize(430, 430));
            QPushButton *close = buttons[0];
            QCOMPARE(close->text(), QStringLiteral("关闭"));
            QCOMPARE(close->geometry(), QRect(286, 30, 50, 30));
            QVERIFY(close->styleSheet().contains(QStringLiteral("QPushButton:hover{color:red}")));
            QVERIFY(close->styleSheet().contains(
                QStringLiteral("QPushButton{background-color:rgb(78,255,255)}")));
            // laid over the picture: the button is the topmost child
            QCOMPARE(dialog->childAt(300, 40), close);
            // A failed check returns from the lambda alone, so this flag tells the outer function
            // that all of them were passed.
            inspected = true;
            QTest::mouseClick(close, Qt::LeftButton);
        });
        wxbox_click();
        QVERIFY(inspected);
        QVERIFY(!QApplication::activeModalWidget());
    }
}

void test_shell::qt_texts_in_chinese_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<bool>("at_link"); // the menu is opened over a link of the mail display
    QTest::addColumn<QStringList>("among");
    QTest::newRow("mail display") << "tber" << false << QStringList { "复制(&C)", "全选" };
    QTest::newRow("mail display, over a link")
        << "tber" << true << QStringList { "复制(&C)", "复制链接地址(&L)", "全选" };
    QTest::newRow("user-name field")
        << "line" << false << QStringList { "撤消(&U)", "剪切(&T)", "粘贴(&P)", "删除", "全选" };
}

// Qt's catalog as start-up loads it; the suite runs in the C locale, which it does not follow.
void test_shell::qt_texts_in_chinese()
{
    QFETCH(QString, widget);
    QFETCH(bool, at_link);
    QFETCH(QStringList, among);
    tber->add_line(QStringLiteral("<a href=\"https://example.com/\">LINK</a> text"));
    tber->render();
    QPoint where;
    if (at_link) {
        QTextCursor link = tber->document()->find(QStringLiteral("LINK"));
        link.setPosition(link.selectionStart() + 2);
        where = tber->cursorRect(link).center();
    }
    // The caller owns a menu that createStandardContextMenu returns.
    const std::unique_ptr<QMenu> menu(widget == "tber" ? tber->createStandardContextMenu(where)
                                                       : line->createStandardContextMenu());
    QStringList texts;
    for (const QAction *action : menu->actions())
        if (!action->isSeparator())
            texts << action->text().section('\t', 0, 0); // without the shortcut
    for (const QString &text : among)
        QVERIFY2(texts.contains(text), qPrintable(texts.join(" | ")));
    const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    // The list in the row names only some entries; this catches any other entry left untranslated.
    for (const QString &text : texts)
        QVERIFY2(text.contains(chinese), qPrintable(text));
}

QTEST_MAIN(test_shell)
#include "test_shell.moc"
