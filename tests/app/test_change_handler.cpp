// What the operator sees for each device change: a real tray object with its
// floating window, looking devices up in an MES stand-in on loopback.

#include "monitor/floating_window.h"
#include "monitor/main_window.h"
#include "support/program_info.h"

#include "deep_json.h"
#include "mes_standin.h"
#include "support/http_request.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QStringList>
#include <QTableWidget>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using nlohmann::ordered_json;

const char* const kKey = "0123456789ABCDEF0123456789ABCDEF";

// Expected in the text line for type 1 and, below, for type 3, when the lookup succeeds and no
// mismatch is reported.
const QString kUsbText = QStringLiteral("正在通过USB连接...");
const QString kAdbText = QStringLiteral("正在通过ADB连接...");

// Collects what the handler writes to standard output.
class StdoutCapture {
public:
    StdoutCapture()
    {
        // Text still buffered from before must go to the real output, or it would end up in the
        // captured file.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        // mkstemp replaces the X characters in place, so the path has to be a writable array;
        // finish() needs the result to read and remove the file.
        std::snprintf(path_, sizeof path_, "/tmp/handler-stdout-XXXXXX");
        const int fd = ::mkstemp(path_);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Restores standard output even when a test leaves before calling finish() itself.
    ~StdoutCapture() { finish(); }
    // Puts standard output back, then reads and removes the file. A later call, such as the
    // destructor's, returns the text already stored.
    std::string finish()
    {
        if (saved_ >= 0) {
            // The buffer must be emptied while the descriptor still points at the file, or the
            // last lines would go to the real output.
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            // Marks the capture as finished, so the saved descriptor is not restored or closed
            // twice.
            saved_ = -1;
            QFile f(QString::fromLatin1(path_));
            if (f.open(QIODevice::ReadOnly))
                text_ = f.readAll().toStdString();
            ::unlink(path_);
        }
        return text_;
    }

private:
    int saved_ = -1;
    char path_[64];
    std::string text_;
};

// Lets go of a reader that waits on one of `fifos` for a writer: after a
// grace period a writer opens each of them and closes it again, so a test
// fails instead of hanging.
class FifoRelease {
public:
    explicit FifoRelease(QStringList fifos) : fifos_(std::move(fifos)), thread_([this] { watch(); }) {}
    ~FifoRelease()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool released() const { return released_; }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(3), [this] { return done_; }))
            return;
        while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; }))
            for (const QString& fifo : fifos_) {
                // Succeeds only while a reader has the FIFO open.
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    released_ = true;
                    ::close(fd);
                }
            }
    }

    const QStringList fifos_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// Builds the answers to both MES requests for one device. The chip and firmware values are derived
// from qr, so "QR-MATCH" gives "FW-QR-MATCH", which the outcome test rebuilds from the device
// identifier.
ordered_json record(const std::string& qr, const std::string& did, const std::string& model)
{
    ordered_json first = {{"qrCode", qr}, {"deviceId", did}, {"chipId", "CHIP-" + qr}, {"firmwareVersion1", "FW-" + qr}};
    ordered_json second = {{"model", model}, {"color", "Black"}, {"region", "EU"}, {"localization", "en"}};
    ordered_json r = ordered_json::object();
    r["first"]["data"] = first;
    r["second"]["data"] = second;
    return r;
}

// A lookup that goes wrong at the first request; the second answer holds null data, so no model
// can come from it.
ordered_json failing(ordered_json first_answer)
{
    return {{"first", std::move(first_answer)}, {"second", {{"data", nullptr}}}};
}

// Identifiers the stand-in knows, one per situation.
ordered_json mes_records()
{
    ordered_json r = ordered_json::object();
    r["ID-MATCH"] = record("QR-MATCH", "K461000000ABCD", "KVR71460001");
    r["ID-MISMATCH"] = record("QR-MISMATCH", "ABC", "KVR71460002");
    r["ID-NOPATTERN"] = record("QR-NOPATTERN", "K461000000ABCD", "NOPATTERN");
    r["ID-BADPATTERN"] = record("QR-BADPATTERN", "K461000000ABCD", "BADPATTERN");
    r["ID-LINEBREAK"] = record("QR-LINEBREAK", "AB1234", "LINEBREAK");
    r["ID-PREFIX"] = record("QR-PREFIX", "AB1234", "PREFIX");
    r["ID-NOTPREFIX"] = record("QR-NOTPREFIX", "XAB1234", "PREFIX");
    r["ID-NOPICTURE"] = record("QR-NOPICTURE", "AB1234", "NOPICTURE");
    r["ID-SEPARATOR"] = record("QR-SEPARATOR", "K461000000ABCD", "sub/KVR71460001");
    r["ID-ADB"] = record("QR-ADB", "K463000000ABCD", "KVR71460003");
    r["ID-LONECR"] = record("QR-LONECR", "A\nB1", "LONECR");
    r["ID-CRLF"] = record("QR-CRLF", "A\nB1", "CRLF");
    r["ID-BOM"] = record("QR-BOM", "AB1234", "BOM");
    r["ID-NOTUTF8"] = record("QR-NOTUTF8", "AB1234", "NOTUTF8");
    r["ID-BACKSLASH"] = record("QR-BACKSLASH", "AB1234", "A\\B");
    r["ID-COLON"] = record("QR-COLON", "AB1234", "A:B");
    // The engine gives up on this DID; at 28 characters it still finds "a".
    r["ID-GIVESUP"] = record("QR-GIVESUP", std::string(30, 'a'), "GIVESUP");
    r["ID-FIFOPICTURE"] = record("QR-FIFOPICTURE", "AB1234", "FIFOPICTURE");
    r["ID-FIFOPATTERN"] = record("QR-FIFOPATTERN", "AB1234", "FIFOPATTERN");
    r["ID-FOLDERPICTURE"] = record("QR-FOLDERPICTURE", "AB1234", "FOLDERPICTURE");
    r["ID-FOLDERPATTERN"] = record("QR-FOLDERPATTERN", "AB1234", "FOLDERPATTERN");
    r["ID-INFO"] = failing({{"info", "设备未登记"}});
    r["ID-NUL"] = failing({{"info", std::string("abc\0def", 7)}});
    r["ID-NOTJSON"] = failing({{"body", "<html>busy</html>"}});
    r["ID-SLOW"] = failing({{"delay", 2.5}, {"data", nullptr}});
    // MODEL nested to the depth bound (answer object, "data", then MODEL), and far past it.
    r["ID-DEEP"] = record("QR-DEEP", "AB1234", "");
    r["ID-DEEP"]["second"]["data"]["model"] = ordered_json::parse(nested_arrays(kMaxJsonDepth - 2));
    r["ID-DEEPER"] = record("QR-DEEPER", "AB1234", "");
    r["ID-DEEPER"]["second"] = {
        {"body", R"({"info": "", "data": {"model": )" + nested_arrays(20000) +
                     R"(, "color": "Black", "region": "EU", "localization": "en"}})"}};
    return r;
}

// None and Unchanged are checked alike in the outcome test, because each case starts with a new
// window that has no picture yet. Unchanged marks the failed lookups, which leave the picture
// alone.
enum class Picture { None, Model, Unknown, Unchanged };

// One row of the outcome table: the device change passed to the handler, then the state expected
// once the call has returned.
struct Outcome {
    const char* name;
    int device_type;
    const char* device_id;
    const char* out;      // standard output
    QString alert;        // the text line afterwards
    bool rows;            // the five rows are shown
    Picture picture;
    const char* model;    // the model picture expected for Picture::Model
    bool visible;
};

// googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Outcome; failure messages then show the case name instead of raw bytes.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class ChangeHandler : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        standin_ = new MesStandin(kKey, mes_records());
        folder_ = new QTemporaryDir();
        const QString dir = folder_->path();
        QDir(dir).mkpath(QStringLiteral("platform-tools"));
        QDir(dir).mkpath(QStringLiteral("sub"));
        // Nothing answers the polling thread: no device ever appears by itself.
        for (const char* tool : {"adb", "fastboot"}) {
            const QString path = dir + QStringLiteral("/platform-tools/") + QLatin1String(tool);
            write(path, "#!/bin/sh\nexit 0\n");
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        qputenv("PATH", (dir + QStringLiteral("/platform-tools:/usr/bin:/bin")).toLocal8Bit());
        for (const char* f : {"KVR71460001.PNG", "KVR71460001.REGEXP", "KVR71460002.PNG", "KVR71460002.REGEXP",
                              "KVR71460003.PNG", "KVR71460003.REGEXP", "UNKNOWN.PNG"})
            QFile::copy(QStringLiteral(REDIVOVOD_SOURCE_DIR "/resources/") + QLatin1String(f),
                        dir + QLatin1Char('/') + QLatin1String(f));
        const QString sample = QStringLiteral(REDIVOVOD_SOURCE_DIR "/resources/KVR71460004.PNG");
        for (const char* model : {"NOPATTERN", "BADPATTERN", "LINEBREAK", "PREFIX", "LONECR", "CRLF", "BOM", "NOTUTF8",
                                  "A\\B", "A:B", "FIFOPATTERN", "FOLDERPATTERN", "GIVESUP"})
            QFile::copy(sample, dir + QLatin1Char('/') + QLatin1String(model) + QStringLiteral(".PNG"));
        // The model "sub/KVR71460001" must not reach these files.
        QFile::copy(sample, dir + QStringLiteral("/sub/KVR71460001.PNG"));
        write(dir + QStringLiteral("/sub/KVR71460001.REGEXP"), "K46");
        write(dir + QStringLiteral("/BADPATTERN.REGEXP"), "(AB");
        write(dir + QStringLiteral("/LINEBREAK.REGEXP"), "AB12\r\n");
        write(dir + QStringLiteral("/PREFIX.REGEXP"), "AB12");
        write(dir + QStringLiteral("/NOPICTURE.REGEXP"), "AB");
        // Line ends read as LF: the pattern holds a line break the DID has.
        write(dir + QStringLiteral("/LONECR.REGEXP"), "A\rB");
        write(dir + QStringLiteral("/CRLF.REGEXP"), "A\r\nB");
        // A byte-order mark is a character of the pattern, which the DID lacks.
        write(dir + QStringLiteral("/BOM.REGEXP"), "\xEF\xBB\xBF" "AB");
        write(dir + QStringLiteral("/NOTUTF8.REGEXP"), "AB\xFF");
        // Files a model with a separator would name if it named any.
        write(dir + QStringLiteral("/A\\B.REGEXP"), "X");
        write(dir + QStringLiteral("/A:B.REGEXP"), "X");
        write(dir + QStringLiteral("/GIVESUP.REGEXP"), "(a|aa)*c|a");
        // Model files that are not regular files; the other file of each model is.
        write(dir + QStringLiteral("/FIFOPICTURE.REGEXP"), "AB");
        write(dir + QStringLiteral("/FOLDERPICTURE.REGEXP"), "AB");
        for (const char* name : {"FIFOPICTURE.PNG", "FIFOPATTERN.REGEXP"}) {
            fifos_ << dir + QLatin1Char('/') + QLatin1String(name);
            ASSERT_EQ(::mkfifo(QFile::encodeName(fifos_.back()).constData(), 0600), 0);
        }
        QDir(dir).mkpath(QStringLiteral("FOLDERPICTURE.PNG"));
        QDir(dir).mkpath(QStringLiteral("FOLDERPATTERN.REGEXP"));
        set_program_info(make_program_info(dir));
    }

    static void TearDownTestSuite()
    {
        delete standin_;
        delete folder_;
    }

    // The environment is set again for each test because some tests change the port or remove the
    // key, and those changes would otherwise carry over.
    void SetUp() override
    {
        qputenv("REDIVOVOD_MES_HOST", "127.0.0.1");
        qputenv("REDIVOVOD_MES_PORT", QByteArray::number(standin_->port()));
        qputenv("REDIVOVOD_MES_SIGNING_KEY", kKey);
        tray_ = std::make_unique<MainWindow>(QStringLiteral("Redivovod"), QStringLiteral("1.0.0.5"));
    }

    void TearDown() override { tray_.reset(); }

    // The assertion needs a void function and leaves only this one when it fails; the set-up that
    // called it carries on.
    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    std::string handle(int type, const char* id)
    {
        const FifoRelease release(fifos_);
        StdoutCapture capture;
        tray_->on_current_device_changed(type, QString::fromUtf8(id));
        waited_on_a_fifo_ = release.released();
        return capture.finish();
    }

    // Needs a floating window; the test that deletes it must not call this or the helpers built on
    // it.
    FloatingWindow& window() { return *tray_->floating_window; }

    // A cell without an item reads as an empty string, so a missing row fails a comparison instead
    // of crashing the test.
    QString cell(int row, int column)
    {
        const QTableWidgetItem* item = window().table->item(row, column);
        return item ? item->text() : QString();
    }

    // Whether the window shows `file` of the program folder, scaled to fit
    // the frame; scaling while decoding may round a few levels differently.
    bool shows_picture(const QString& file)
    {
        const QImage shown = window().image_label->pixmap(Qt::ReturnByValue).toImage();
        const QImage expected = QPixmap(QDir(program_info().folder).filePath(file))
                                    .scaled(QSize(380, 190), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                    .toImage();
        if (shown.isNull() || shown.size() != expected.size())
            return false;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                const QRgb a = shown.pixel(x, y);
                const QRgb b = expected.pixel(x, y);
                if (std::abs(qRed(a) - qRed(b)) > 6 || std::abs(qGreen(a) - qGreen(b)) > 6 ||
                    std::abs(qBlue(a) - qBlue(b)) > 6)
                    return false;
            }
        return true;
    }

    // A label without a pixmap gives a null image, which is how the tests recognise that no
    // picture is shown.
    QImage shown_picture()
    {
        return window().image_label->pixmap(Qt::ReturnByValue).toImage();
    }

    static MesStandin* standin_;
    static QTemporaryDir* folder_;
    static QStringList fifos_;
    std::unique_ptr<MainWindow> tray_;
    bool waited_on_a_fifo_ = false;  // the last handle() had to be let go
};

MesStandin* ChangeHandler::standin_ = nullptr;
QTemporaryDir* ChangeHandler::folder_ = nullptr;
QStringList ChangeHandler::fifos_;

class ChangeHandlerOutcome : public ChangeHandler, public testing::WithParamInterface<Outcome> {};

TEST_P(ChangeHandlerOutcome, ShowsWhatTheOperatorExpects)
{
    const Outcome& o = GetParam();
    EXPECT_EQ(handle(o.device_type, o.device_id), o.out);
    EXPECT_FALSE(waited_on_a_fifo_);
    EXPECT_EQ(window().alert_label->text(), o.alert);
    if (o.rows) {
        ASSERT_EQ(window().table->rowCount(), 5);
        EXPECT_EQ(cell(0, 0), QStringLiteral("BARCODE"));
        EXPECT_EQ(cell(4, 0), QStringLiteral("FIRMWARE"));
        EXPECT_EQ(cell(0, 1), QStringLiteral("QR-") + QString::fromUtf8(o.device_id).mid(3));
        EXPECT_EQ(cell(4, 1), QStringLiteral("FW-QR-") + QString::fromUtf8(o.device_id).mid(3));
    } else {
        EXPECT_EQ(window().table->rowCount(), 0);
    }
    switch (o.picture) {
    case Picture::None:
    case Picture::Unchanged:
        EXPECT_TRUE(shown_picture().isNull());
        break;
    case Picture::Model:
        EXPECT_TRUE(shows_picture(QLatin1String(o.model)));
        break;
    case Picture::Unknown:
        EXPECT_TRUE(shows_picture(QStringLiteral("UNKNOWN.PNG")));
        break;
    }
    EXPECT_EQ(window().isVisible(), o.visible);
}

const char* const kConnected = "Device connected\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ChangeHandlerOutcome,
    testing::Values(
        Outcome{"Match", 1, "ID-MATCH", kConnected, kUsbText, true, Picture::Model, "KVR71460001.PNG", true},
        Outcome{"Mismatch", 2, "ID-MISMATCH", kConnected,
                QStringLiteral("DID:ABC与产品型号:KVR71460002不匹配，请检查~"), true, Picture::Unknown, "", true},
        Outcome{"PatternMissing", 3, "ID-NOPATTERN", kConnected, kAdbText, true, Picture::Model, "NOPATTERN.PNG", true},
        Outcome{"PatternInvalid", 1, "ID-BADPATTERN", kConnected, kUsbText, true, Picture::Model, "BADPATTERN.PNG",
                true},
        Outcome{"PatternFinalLineBreak", 1, "ID-LINEBREAK", kConnected,
                QStringLiteral("DID:AB1234与产品型号:LINEBREAK不匹配，请检查~"), true, Picture::Unknown, "", true},
        Outcome{"PatternMatchesAtStartOnly", 1, "ID-PREFIX", kConnected, kUsbText, true, Picture::Model, "PREFIX.PNG",
                true},
        Outcome{"PatternNotAtStart", 1, "ID-NOTPREFIX", kConnected,
                QStringLiteral("DID:XAB1234与产品型号:PREFIX不匹配，请检查~"), true, Picture::Unknown, "", true},
        Outcome{"PictureMissing", 1, "ID-NOPICTURE", kConnected, kUsbText, true, Picture::None, "", true},
        Outcome{"ModelWithPathSeparator", 1, "ID-SEPARATOR", kConnected, kUsbText, true, Picture::None, "", true},
        Outcome{"ModelWithBackslash", 1, "ID-BACKSLASH", kConnected, kUsbText, true, Picture::None, "", true},
        Outcome{"ModelWithColon", 1, "ID-COLON", kConnected, kUsbText, true, Picture::None, "", true},
        Outcome{"PatternLoneCarriageReturnIsALineBreak", 1, "ID-LONECR", kConnected, kUsbText, true, Picture::Model,
                "LONECR.PNG", true},
        Outcome{"PatternCrLfIsALineBreak", 1, "ID-CRLF", kConnected, kUsbText, true, Picture::Model, "CRLF.PNG",
                true},
        Outcome{"PatternByteOrderMarkKept", 1, "ID-BOM", kConnected,
                QStringLiteral("DID:AB1234与产品型号:BOM不匹配，请检查~"), true, Picture::Unknown, "", true},
        Outcome{"PatternNotUtf8IsSilent", 1, "ID-NOTUTF8", kConnected, kUsbText, true, Picture::Model, "NOTUTF8.PNG",
                true},
        Outcome{"EngineGivesUpIsSilent", 1, "ID-GIVESUP", kConnected, kUsbText, true, Picture::Model, "GIVESUP.PNG",
                true},
        Outcome{"PictureIsAFifo", 1, "ID-FIFOPICTURE", kConnected, kUsbText, true, Picture::None, "", true},
        Outcome{"PatternIsAFifo", 1, "ID-FIFOPATTERN", kConnected, kUsbText, true, Picture::Model,
                "FIFOPATTERN.PNG", true},
        Outcome{"PictureIsAFolder", 1, "ID-FOLDERPICTURE", kConnected, kUsbText, true, Picture::None, "", true},
        Outcome{"PatternIsAFolder", 1, "ID-FOLDERPATTERN", kConnected, kUsbText, true, Picture::Model,
                "FOLDERPATTERN.PNG", true},
        Outcome{"MesOwnText", 1, "ID-INFO", "Device connected\n设备未登记\n获取数据失败\n",
                QStringLiteral("设备未登记"), false, Picture::Unchanged, "", true},
        Outcome{"NotJson", 2, "ID-NOTJSON", "Device connected\nFailed to obtain data.\n获取数据失败\n",
                QStringLiteral("Failed to obtain data."), false, Picture::Unchanged, "", true},
        Outcome{"AccessTimeout", 3, "ID-SLOW", "Device connected\nAccess timeout.\n获取数据失败\n",
                QStringLiteral("Access timeout."), false, Picture::Unchanged, "", true},
        Outcome{"TypeFourHasNoConnectionText", 4, "ID-MATCH", kConnected, QString(), true, Picture::Model,
                "KVR71460001.PNG", true},
        Outcome{"TypeFiveHasNoConnectionText", 5, "ID-MATCH", kConnected, QString(), true, Picture::Model,
                "KVR71460001.PNG", true},
        Outcome{"TypeSevenLooksUpButStaysHidden", 7, "ID-MATCH", "", QString(), true, Picture::Model,
                "KVR71460001.PNG", false},
        Outcome{"NegativeTypeDoesNothing", -1, "ID-MATCH", "", QString(), false, Picture::None, "", false},
        Outcome{"DisconnectWhileHidden", 0, "", "Device disconnected\n", QString(), false, Picture::None, "",
                false}),
    [](const testing::TestParamInfo<Outcome>& info) { return info.param.name; });

// The table can only show an empty line staying empty for these types; here an earlier text has to
// survive while the rows change.
TEST_F(ChangeHandler, TypesFourAndFiveLeaveTheTextLineAsItWas)
{
    // Type 1 puts the USB text in the line, so clearing or replacing it would be noticed.
    handle(1, "ID-MATCH");
    for (int type : {4, 5}) {
        EXPECT_EQ(handle(type, "ID-ADB"), kConnected);
        EXPECT_EQ(window().alert_label->text(), kUsbText);
        EXPECT_EQ(cell(0, 1), QStringLiteral("QR-ADB"));
    }
}

TEST_F(ChangeHandler, MesTextWithANulIsShownWhole)
{
    const std::string text("abc\0def", 7);
    EXPECT_EQ(handle(1, "ID-NUL"), "Device connected\n" + text + "\n获取数据失败\n");
    EXPECT_EQ(window().alert_label->text(), QString::fromStdString(text));
}

TEST_F(ChangeHandler, RefusedMesConnectionShowsItsText)
{
    // Set after the tray was built, so this works only if the port is read at lookup time. The
    // next SetUp() restores it.
    qputenv("REDIVOVOD_MES_PORT", "1");  // nothing listens there
    EXPECT_EQ(handle(1, "ID-MATCH"), "Device connected\nFailed to get data from the server.\n获取数据失败\n");
    EXPECT_EQ(window().alert_label->text(), QStringLiteral("Failed to get data from the server."));
}

TEST_F(ChangeHandler, UsbDeviceReplacedByAdbDeviceKeepsTheWindowAndRowsOnFailure)
{
    handle(1, "ID-MATCH");
    const QPoint position = window().pos();
    EXPECT_EQ(handle(3, "ID-ADB"), kConnected);
    EXPECT_EQ(window().alert_label->text(), kAdbText);
    EXPECT_EQ(cell(0, 1), QStringLiteral("QR-ADB"));
    EXPECT_TRUE(shows_picture(QStringLiteral("KVR71460003.PNG")));
    // Visible already: no second slide from the bottom edge.
    EXPECT_EQ(window().pos(), position);

    EXPECT_EQ(handle(3, "ID-INFO"), "Device connected\n设备未登记\n获取数据失败\n");
    EXPECT_EQ(window().alert_label->text(), QStringLiteral("设备未登记"));
    EXPECT_EQ(cell(0, 1), QStringLiteral("QR-ADB"));
    EXPECT_TRUE(shows_picture(QStringLiteral("KVR71460003.PNG")));
}

TEST_F(ChangeHandler, WithoutAWindowTheLinesAndTheLookupStillHappen)
{
    delete tray_->floating_window;
    // Without this the handler would follow a pointer to the deleted window; null is how it learns
    // that there is none.
    tray_->floating_window = nullptr;
    const size_t calls = standin_->calls().size();
    EXPECT_EQ(handle(2, "ID-MISMATCH"), kConnected);
    EXPECT_EQ(standin_->calls().size(), calls + 2);
    // The error lines must still be printed when there is no text line to show them in.
    EXPECT_EQ(handle(3, "ID-INFO"), "Device connected\n设备未登记\n获取数据失败\n");
    EXPECT_EQ(handle(0, ""), "Device disconnected\n");
}

// The record's text form and every copy of it fit the stack of a Windows
// program's main thread; a deeper answer is no record at all.
TEST_F(ChangeHandler, DeeplyNestedRecordValueOnASmallStack)
{
    delete tray_->floating_window;
    tray_->floating_window = nullptr;
    std::string deep, deeper;
    run_on_small_stack([&] {
        deep = handle(1, "ID-DEEP");
        deeper = handle(1, "ID-DEEPER");
    });
    EXPECT_EQ(deep, kConnected);
    EXPECT_EQ(deeper, "Device connected\nFailed to obtain data.\n获取数据失败\n");
}

TEST_F(ChangeHandler, NoSigningKeyFailsWithoutAsking)
{
    qunsetenv("REDIVOVOD_MES_SIGNING_KEY");
    const size_t calls = standin_->calls().size();
    const std::string out = handle(1, "ID-MATCH");
    EXPECT_EQ(standin_->calls().size(), calls);
    // Only the closing failure line is required; the whole output is shown if it is missing.
    EXPECT_NE(out.find("获取数据失败\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(kKey), std::string::npos);
}

TEST_F(ChangeHandler, FallbackPictureThatIsAFifoShowsNone)
{
    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    for (const char* f : {"KVR71460002.PNG", "KVR71460002.REGEXP"})
        ASSERT_TRUE(QFile::copy(QStringLiteral(REDIVOVOD_SOURCE_DIR "/resources/") + QLatin1String(f),
                                other.filePath(QLatin1String(f))));
    const QString fallback = other.filePath(QStringLiteral("UNKNOWN.PNG"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fallback).constData(), 0600), 0);
    fifos_ << fallback;
    set_program_info(make_program_info(other.path()));

    EXPECT_EQ(handle(2, "ID-MISMATCH"), kConnected);
    set_program_info(make_program_info(folder_->path()));
    fifos_.removeLast();
    EXPECT_FALSE(waited_on_a_fifo_);
    EXPECT_EQ(window().alert_label->text(), QStringLiteral("DID:ABC与产品型号:KVR71460002不匹配，请检查~"));
    EXPECT_TRUE(shown_picture().isNull());
}

// Disconnection hides and empties the window at the end of an animation, not during the handler
// call, so the test has to finish that animation first.
TEST_F(ChangeHandler, DisconnectionSlidesOutAndEmpties)
{
    handle(1, "ID-MATCH");
    EXPECT_EQ(handle(0, ""), "Device disconnected\n");
    ASSERT_NE(window().animation, nullptr);
    // Jumping to the end time finishes the animation at once, so the test needs neither waiting
    // nor an event loop.
    window().animation->setCurrentTime(window().animation->duration());
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(window().table->rowCount(), 0);
    EXPECT_TRUE(window().alert_label->text().isEmpty());
    EXPECT_TRUE(shown_picture().isNull());
}

}  // namespace

// Widgets and pixmaps need a QApplication, so it is created before the tests run and outlives
// them; googletest's ready-made main would not provide one.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
