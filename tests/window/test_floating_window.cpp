#include "monitor/floating_window.h"
#include "window_test_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFrame>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QStringList>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <functional>
#include <ostream>
#include <utility>
#include <vector>

namespace {

// Shows the window where it rests after a slide-in.
void slide_in(FloatingWindow& window) {
    // The assertions need a void function, and a failure in them leaves only this helper, so the
    // calling test continues with its own checks.
    window.show_window();
    ASSERT_TRUE(wait_until_at_rest(window));
    ASSERT_TRUE(window.isVisible());
}

// Looks for text drawn in red on the dark background. The limits leave room for smoothed glyph
// edges: pure red (255, 0, 0) blended half and half with the window's (62, 62, 62) gives about
// (158, 31, 31), which still counts, while white fails on green and blue.
bool has_red_pixels(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 150 && c.green() < 90 && c.blue() < 90)
                return true;
        }
    return false;
}

// (selector, declarations) of a style sheet, white space between them dropped.
std::vector<std::pair<QString, QStringList>> parse_rules(const QString& sheet) {
    // A vector, not a map, so the order of rules and any repeated selector survive into the
    // comparison.
    std::vector<std::pair<QString, QStringList>> rules;
    // Splitting at the closing brace leaves chunks such as "QLabel { color: #FCFCFC;", which
    // becomes the pair QLabel and "color: #FCFCFC;". White space after the last brace forms a
    // chunk with no opening brace and is skipped. Nested braces are not handled.
    for (const QString& chunk : sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
        const int open = chunk.indexOf(QLatin1Char('{'));
        if (open < 0)
            continue;
        QStringList declarations;
        // The split removes the semicolons, so one is put back on each declaration; a last
        // declaration written without one therefore compares equal to one written with it.
        for (const QString& d : chunk.mid(open + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts))
            if (!d.trimmed().isEmpty())
                declarations << d.trimmed() + QLatin1Char(';');
        rules.emplace_back(chunk.left(open).trimmed(), declarations);
    }
    return rules;
}

}  // namespace

TEST(FloatingWindowConstruction, StartsHiddenAndEmpty) {
    FloatingWindow window;
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(is_empty(window));
    // No animation object exists until a slide is started, so code that reads this pointer must
    // allow for null before that.
    EXPECT_EQ(window.animation, nullptr);
    EXPECT_EQ(window.parent(), nullptr);
    EXPECT_TRUE(window.isWindow());
}

TEST(FloatingWindowConstruction, WindowProperties) {
    FloatingWindow window;
    // Compares the whole flag set, so an extra flag fails as well as a missing one.
    EXPECT_EQ(window.windowFlags(), Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::Tool);
    EXPECT_FALSE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Product Information"));
    EXPECT_EQ(window.minimumWidth(), 380);
    EXPECT_EQ(window.contextMenuPolicy(), Qt::CustomContextMenu);
    // Qt keeps a colour per widget state; checking all three groups makes sure the background does
    // not change when the window loses focus or is disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        EXPECT_EQ(window.palette().color(group, QPalette::Window), QColor(62, 62, 62)) << group;
    // Only the background is overridden: the text colour role must still equal the application
    // default.
    EXPECT_EQ(window.palette().color(QPalette::WindowText), QPalette().color(QPalette::WindowText));
}

TEST(FloatingWindowConstruction, StyleSheetRulesInOrder) {
    FloatingWindow window;
    // Order is part of the expectation, because between Qt style rules of equal specificity the
    // later one wins. Swapped, missing or additional rules and declarations all fail the
    // comparison.
    const std::vector<std::pair<QString, QStringList>> expected = {
        {"QMainWindow", {"border: 1px solid #626262;"}},
        {"QDialog", {"border: 1px solid #626262;"}},
        {"QLabel", {"color: #FCFCFC;"}},
        {"QLineEdit",
         {"background: #2A2A2A;", "border: 2px solid #444;", "border-radius: 5px;", "padding: 5px;",
          "color: white;", "selection-color: rgba(255, 255, 255, 0.95);",
          "selection-background-color: rgba(245, 245, 245, 0.15);"}},
        {"QTableWidget",
         {"background: #3f3f3f;", "border: 2px solid #6c6c6c;", "border-radius: 5px;", "padding: 5px;",
          "color: white;"}},
        {"QHeaderView::section",
         {"background-color: #444;", "color: white;", "padding: 4px;", "border: 1px solid #555;"}},
        {"QTableWidget::item", {"padding: 5px;"}},
        {"QPushButton", {"background: #444;", "padding: 5px 10px;", "border-radius: 4px;", "color: white;"}},
        {"QPushButton:hover", {"background: #555;"}},
    };
    EXPECT_EQ(parse_rules(window.styleSheet()), expected);
}

TEST(FloatingWindowConstruction, MembersAreLaidOutTopToBottom) {
    FloatingWindow window;
    // The member named layout hides QWidget::layout(), hence the qualified call to reach Qt's
    // function.
    EXPECT_EQ(window.layout, window.QWidget::layout());
    EXPECT_EQ(window.layout->contentsMargins(), QMargins(4, 4, 4, 4));
    ASSERT_EQ(window.layout->count(), 3);
    EXPECT_EQ(window.layout->itemAt(0)->widget(), window.table);
    EXPECT_EQ(window.layout->itemAt(1)->widget(), window.image_frame);
    EXPECT_EQ(window.layout->itemAt(1)->alignment(), Qt::AlignCenter);
    EXPECT_EQ(window.layout->itemAt(2)->widget(), window.alert_label);
    EXPECT_EQ(window.image_frame->layout(), window.image_image);
    ASSERT_EQ(window.image_image->count(), 3);
    // Spacers on both sides of the label keep it in the middle of the frame.
    EXPECT_NE(window.image_image->itemAt(0)->spacerItem(), nullptr);
    EXPECT_EQ(window.image_image->itemAt(1)->widget(), window.image_label);
    EXPECT_NE(window.image_image->itemAt(2)->spacerItem(), nullptr);
}

TEST(FloatingWindowConstruction, TableSettings) {
    FloatingWindow window;
    QTableWidget& table = *window.table;
    EXPECT_EQ(table.columnCount(), 2);
    EXPECT_EQ(table.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_TRUE(table.showGrid());
    EXPECT_EQ(table.font().family(), QStringLiteral("Consolas"));
    EXPECT_EQ(table.font().pointSize(), 9);
    // Equal minimum and maximum fix the height. Five rows of 20 pixels take 100 of the 125,
    // leaving the rest for border and padding.
    EXPECT_EQ(table.minimumHeight(), 125);
    EXPECT_EQ(table.maximumHeight(), 125);

    // Rows and a shown window are needed first: row heights have nothing to measure without rows,
    // and the column widths are only final once the table has been laid out.
    window.set_table_data(sample_rows(5));
    slide_in(window);
    EXPECT_FALSE(table.horizontalHeader()->isVisible());
    EXPECT_FALSE(table.verticalHeader()->isVisible());
    for (int row = 0; row < table.rowCount(); ++row)
        EXPECT_EQ(table.rowHeight(row), 20) << row;
    EXPECT_EQ(table.columnWidth(0), 64);
    // The second column takes whatever the fixed 64 pixels of the first leave, so the two fill the
    // viewport exactly with no gap and no sideways scrolling.
    EXPECT_EQ(table.columnWidth(0) + table.columnWidth(1), table.viewport()->width());
    EXPECT_GT(table.columnWidth(1), 64);
}

TEST(FloatingWindowConstruction, PictureFrameIsGreyBoxCentred) {
    FloatingWindow window;
    slide_in(window);
    const QFrame& frame = *window.image_frame;
    EXPECT_EQ(frame.size(), QSize(380, 190));
    // Equal limits mean the frame cannot grow or shrink with the picture or the window.
    EXPECT_EQ(frame.minimumSize(), frame.maximumSize());
    EXPECT_EQ(frame.frameShape(), QFrame::Box);
    EXPECT_EQ(frame.lineWidth(), 1);
    EXPECT_EQ(frame.x(), (window.width() - frame.width()) / 2);
    EXPECT_EQ(window.image_label->alignment(), Qt::AlignCenter);
    // Reads the painted result instead of the style settings: a corner pixel and the middle of the
    // right edge must both be the grey of the one-pixel border.
    const QImage drawn = window.image_frame->grab().toImage();
    EXPECT_EQ(drawn.pixelColor(0, 0), QColor(128, 128, 128));
    EXPECT_EQ(drawn.pixelColor(drawn.width() - 1, drawn.height() / 2), QColor(128, 128, 128));
}

TEST(FloatingWindowConstruction, TextLineIsRedAndCut) {
    FloatingWindow window;
    slide_in(window);
    QLabel& line = *window.alert_label;
    EXPECT_EQ(line.size(), QSize(380, 16));
    EXPECT_EQ(line.minimumSize(), line.maximumSize());
    EXPECT_EQ(line.alignment(), Qt::AlignLeft);
    EXPECT_FALSE(line.wordWrap());
    EXPECT_EQ(line.styleSheet(),
              QStringLiteral("padding: 0px 2px 0px 2px; color: red; font-family: \"Microsoft YaHei\";"));
    EXPECT_GT(line.y(), window.image_frame->geometry().bottom());
    EXPECT_FALSE(has_red_pixels(line.grab().toImage()));
    if (QFontDatabase().families().isEmpty())
        GTEST_SKIP() << "no fonts to draw with: Qt's offscreen plug-in under Wine finds none";
    window.set_alert(QStringLiteral("DID:12345与产品型号:KVR71460001不匹配，请检查~ and a long tail of text"));
    EXPECT_TRUE(has_red_pixels(line.grab().toImage()));
    EXPECT_EQ(line.size(), QSize(380, 16));
}

// Ways a user might try to edit a cell; none opens an editor.
struct EditAttempt {
    const char* name;
    // The rectangle is the target cell in viewport coordinates, which is what simulated mouse
    // events on the viewport expect.
    std::function<void(QTableWidget&, const QRect& cell)> attempt;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const EditAttempt& c, std::ostream* os) { *os << c.name; }

class FloatingWindowCellEditing : public testing::TestWithParam<EditAttempt> {};

TEST_P(FloatingWindowCellEditing, NeverOpensAnEditor) {
    FloatingWindow window;
    window.set_table_data(sample_rows(5));
    slide_in(window);
    QTableWidget& table = *window.table;
    const QModelIndex index = table.model()->index(1, 1);
    // Key presses act on the current cell, so without this the keyboard cases would have no cell
    // to edit and would pass for the wrong reason.
    table.setCurrentIndex(index);
    GetParam().attempt(table, table.visualRect(index));
    QApplication::processEvents();
    // An open text editor would be a QLineEdit somewhere below the table, and findChildren
    // searches all levels.
    EXPECT_TRUE(table.findChildren<QLineEdit*>().isEmpty());
    EXPECT_EQ(table.item(1, 1)->text(), QStringLiteral("rV1"));
}

// The first three cases are user input, which the NoEditTriggers setting blocks. The programmatic
// one is different: editItem forces editing whatever the triggers are, so only the absence of the
// editable flag on the item stops it. Both protections are needed for all four cases to pass.
INSTANTIATE_TEST_SUITE_P(
    Attempts, FloatingWindowCellEditing,
    testing::Values(
        EditAttempt{"double_click",
                    [](QTableWidget& t, const QRect& cell) {
                        QTest::mouseDClick(t.viewport(), Qt::LeftButton, {}, cell.center());
                    }},
        EditAttempt{"edit_key", [](QTableWidget& t, const QRect&) { QTest::keyClick(t.viewport(), Qt::Key_F2); }},
        EditAttempt{"typing", [](QTableWidget& t, const QRect&) { QTest::keyClicks(t.viewport(), "xyz"); }},
        EditAttempt{"programmatic", [](QTableWidget& t, const QRect&) { t.editItem(t.item(1, 1)); }}),
    CaseName());

TEST(FloatingWindowTable, NoneAndEmptyClearTheRows) {
    FloatingWindow window;
    window.set_table_data(sample_rows(3));
    window.set_table_data();
    EXPECT_EQ(window.table->rowCount(), 0);
    window.set_table_data(sample_rows(3));
    window.set_table_data(TableRows{});
    EXPECT_EQ(window.table->rowCount(), 0);
}

TEST(FloatingWindowTable, RowsAreReplacedWithoutOldItems) {
    FloatingWindow window;
    window.set_table_data(sample_rows(7, QStringLiteral("old")));
    const TableRows rows = {{"BARCODE", "SN0001"},
                                       {"DID", "D-77"},
                                       {"MODEL", "KVR71460001"},
                                       {"COLOR", "黑色"},
                                       {"FIRMWARE", ""}};
    window.set_table_data(rows);
    QTableWidget& table = *window.table;
    ASSERT_EQ(table.rowCount(), 5);
    for (int row = 0; row < 5; ++row) {
        for (int column = 0; column < 2; ++column) {
            const QTableWidgetItem* item = table.item(row, column);
            ASSERT_NE(item, nullptr) << row << "," << column;
            EXPECT_EQ(item->text(), column == 0 ? rows[row].first : rows[row].second);
            EXPECT_EQ(item->textAlignment(), int(Qt::AlignLeft | Qt::AlignVCenter));
            EXPECT_EQ(item->flags(), Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
    }
    EXPECT_TRUE(table.findItems(QStringLiteral("old"), Qt::MatchStartsWith).isEmpty());
}

struct ScalingCase {
    const char* name;
    QSize source;
    // Expected size of the pixmap on the label after scaling, not the size of the label itself.
    QSize shown;
};

void PrintTo(const ScalingCase& c, std::ostream* os) { *os << c.name; }

class FloatingWindowPictureScaling : public testing::TestWithParam<ScalingCase> {};

TEST_P(FloatingWindowPictureScaling, FitsTheFrameKeepingAspect) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FloatingWindow window;
    const QSize before = window.size();
    window.set_image(make_picture(dir, QStringLiteral("model.PNG"), GetParam().source));
    EXPECT_EQ(window.image_label->pixmap(Qt::ReturnByValue).size(), GetParam().shown);
    // A picture larger than the frame must not push the window to a new size.
    EXPECT_EQ(window.size(), before);
}

// The factor is the smaller of 380/width and 190/height. For 760x190 that is min(0.5, 1), giving
// 380x95; for 600x600 the height decides and gives 190x190; for 100x50 both are 3.8, so small
// pictures are enlarged too.
INSTANTIATE_TEST_SUITE_P(Sizes, FloatingWindowPictureScaling,
                         testing::Values(ScalingCase{"square_down", {600, 600}, {190, 190}},
                                         ScalingCase{"wide_down", {760, 190}, {380, 95}},
                                         ScalingCase{"small_up", {100, 50}, {380, 190}},
                                         ScalingCase{"exact_fit", {380, 190}, {380, 190}}),
                         CaseName());

// Peak memory of this process so far, in KiB.
long peak_memory_kib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}

TEST(FloatingWindowPicture, HugePictureIsDecodedAtTheSizeItIsShown) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = make_huge_picture(dir, QStringLiteral("huge.PNG"), {20000, 20000});
    ASSERT_FALSE(path.isEmpty());
    FloatingWindow window;
    const long before = peak_memory_kib();
    window.set_image(path);
    EXPECT_EQ(window.image_label->pixmap(Qt::ReturnByValue).size(), QSize(190, 190));
    // Decoded whole, its 400 million pixels would take 1.6 GB.
    EXPECT_LT(peak_memory_kib() - before, 200 * 1024);
}

// Paths that show no picture, without an error; `make` builds the path in a scratch folder.
struct NoPictureCase {
    const char* name;
    std::function<QString(const QTemporaryDir&)> make;
};

void PrintTo(const NoPictureCase& c, std::ostream* os) { *os << c.name; }

class FloatingWindowNoPicture : public testing::TestWithParam<NoPictureCase> {};

TEST_P(FloatingWindowNoPicture, ShowsEmptyPictureAndKeepsFrame) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FloatingWindow window;
    // A valid picture is shown first, so an empty label afterwards proves that the old picture was
    // removed and not merely that none was ever set.
    window.set_image(make_picture(dir, QStringLiteral("before.png"), {300, 100}));
    ASSERT_FALSE(window.image_label->pixmap(Qt::ReturnByValue).isNull());
    window.set_image(GetParam().make(dir));
    EXPECT_TRUE(window.image_label->pixmap(Qt::ReturnByValue).isNull());
    // The window was never shown, so isVisible() would be false in any case; isHidden() tells
    // whether the frame itself was hidden explicitly.
    EXPECT_FALSE(window.image_frame->isHidden());
    EXPECT_EQ(window.image_frame->size(), QSize(380, 190));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FloatingWindowNoPicture,
    testing::Values(NoPictureCase{"empty_text", [](const QTemporaryDir&) { return QString(); }},
                    NoPictureCase{"missing_file",
                                  [](const QTemporaryDir& d) { return d.filePath(QStringLiteral("NOPE.PNG")); }},
                    NoPictureCase{"folder",
                                  [](const QTemporaryDir& d) {
                                      // A folder carrying a picture's file name: the path exists,
                                      // but there is no file to read.
                                      QDir(d.path()).mkdir(QStringLiteral("MODEL.PNG"));
                                      return d.filePath(QStringLiteral("MODEL.PNG"));
                                  }},
                    NoPictureCase{"not_a_picture",
                                  [](const QTemporaryDir& d) {
                                      // The QFile is closed by its destructor when the lambda
                                      // returns, so the bytes are on disk before set_image reads
                                      // the path.
                                      QFile f(d.filePath(QStringLiteral("BROKEN.PNG")));
                                      if (f.open(QIODevice::WriteOnly))
                                          f.write("\x89PNG but not really");
                                      return f.fileName();
                                  }}),
    CaseName());

TEST(FloatingWindowTextLine, ReplacedAndClearedInPlace) {
    FloatingWindow window;
    const QRect place = window.alert_label->geometry();
    window.set_alert(QStringLiteral("正在通过USB连接..."));
    window.set_alert(QStringLiteral("Access timeout."));
    EXPECT_EQ(window.alert_label->text(), QStringLiteral("Access timeout."));
    // Clearing must empty the text but keep the label in the layout, otherwise the widgets around
    // it would move.
    window.set_alert();
    EXPECT_TRUE(window.alert_label->text().isEmpty());
    EXPECT_FALSE(window.alert_label->isHidden());
    EXPECT_EQ(window.alert_label->geometry(), place);
}

TEST(FloatingWindowTextLine, ServerTextIsNotMarkup) {
    FloatingWindow window;
    window.set_alert(QStringLiteral("<b>bad</b> request"));
    // The format check is the decisive one: text() returns the raw string either way, while
    // QLabel's default format would detect the tags and draw bold text.
    EXPECT_EQ(window.alert_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(window.alert_label->text(), QStringLiteral("<b>bad</b> request"));
}

TEST(FloatingWindowHide, EmptiesEvenWhenAlreadyHidden) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FloatingWindow window;
    fill(window, dir);
    ASSERT_FALSE(is_empty(window));
    // The window was never shown, so this covers emptying that does not depend on a change from
    // visible to hidden.
    window.hide();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(is_empty(window));
    window.show();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(is_empty(window));
}

TEST(FloatingWindowHide, QtCloseDoesNotEmpty) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FloatingWindow window;
    window.show();
    fill(window, dir);
    // Qt's close() hides the widget without going through the window's own hide() behaviour, so
    // the contents stay. Moving the emptying into a handler that runs on any hiding would break
    // this test.
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(is_empty(window));
}

// What the test does with the menu once it is open.
struct MenuCase {
    const char* name;
    // True triggers the entry before closing the menu; false closes it without choosing.
    bool choose;
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class FloatingWindowContextMenu : public testing::TestWithParam<MenuCase> {};

TEST_P(FloatingWindowContextMenu, OneCloseEntryAtThePointer) {
    FloatingWindow window;
    slide_in(window);
    const QPoint at(30, 20);
    // QPointer becomes null when the menu is destroyed, which lets the test check its lifetime
    // without touching a dangling pointer.
    QPointer<QMenu> seen;
    QStringList entries;
    QPoint menu_pos;
    // Queued before the request because the menu blocks in its own event loop; the timer fires
    // inside that loop, while the menu is open. If no popup is active, entries stays empty and the
    // assertion after the emit reports it.
    QTimer::singleShot(0, [&] {
        seen = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!seen)
            return;
        menu_pos = seen->pos();
        for (QAction* action : seen->actions())
            entries << action->text();
        if (GetParam().choose)
            seen->actions().value(0)->trigger();
        // Needed in both cases: triggering an action from code does not close the menu, and the
        // emit below returns only once the menu is gone.
        seen->close();
    });
    // Emitting the signal directly replaces a right click at that point, given in window
    // coordinates.
    emit window.customContextMenuRequested(at);

    ASSERT_FALSE(entries.isEmpty()) << "no menu opened";
    EXPECT_EQ(entries, QStringList{QStringLiteral("关闭窗口")});
    EXPECT_EQ(menu_pos, window.mapToGlobal(at));
    // The menu and its action must be gone when the handler returns; otherwise every request would
    // leave another pair attached to the window.
    EXPECT_TRUE(seen.isNull());
    EXPECT_TRUE(window.findChildren<QMenu*>().isEmpty());
    EXPECT_TRUE(window.findChildren<QAction*>().isEmpty());
    // Choosing the entry starts a slide-out instead of hiding at once, so the window is still
    // moving here and is hidden only when it comes to rest.
    EXPECT_EQ(is_sliding(window), GetParam().choose);
    if (GetParam().choose) {
        ASSERT_TRUE(wait_until_at_rest(window));
        EXPECT_FALSE(window.isVisible());
    } else {
        EXPECT_TRUE(window.isVisible());
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FloatingWindowContextMenu,
                         testing::Values(MenuCase{"chosen_slides_out", true}, MenuCase{"dismissed_keeps_window", false}),
                         CaseName());
