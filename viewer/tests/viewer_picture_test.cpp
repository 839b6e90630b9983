// The player's picture: the layout table, stills of a four-camera picture (checked with ffprobe
// and ffmpeg's decode), the print fit and a print to PDF (checked with poppler's tools), the
// still and print buttons, the volume on a fake sound output, and the main window's own picture
// at each layout (saved in MARVANE_SHOT_DIR when it is set).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "audio_output.h"
#include "forms.h"
#include "list_control.h"
#include "main_form.h"
#include "picture_layout.h"
#include "play_control.h"
#include "video_widget.h"
#include "viewer_common.h"
#include "viewer_test_support.h"

namespace {

struct Edges {
    int left, top, right, bottom;
    bool operator==(const Edges& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};
Edges EdgesOf(const QRect& r) { return {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()}; }
std::ostream& operator<<(std::ostream& os, const Edges& e) {
    return os << e.left << "," << e.top << "," << e.right << "," << e.bottom;
}

const QColor kCamera[4] = {QColor(230, 30, 30), QColor(30, 200, 40), QColor(30, 40, 220), QColor(240, 220, 20)};

// A decoded picture of four cameras: one flat colour per quadrant.
QImage Quadrants(int w = 704, int h = 480) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixelColor(x, y, kCamera[(y >= h / 2) * 2 + (x >= w / 2)]);
    return img;
}

bool Near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// ffmpeg's decode of an image file to packed RGB, with its size from ffprobe.
QImage DecodeWithFfmpeg(const QString& path) {
    const QStringList wh = QString::fromUtf8(vt::Run(vt::FfprobeProgram(),
                                                     {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                      "stream=width,height", "-of", "csv=p=0", path}))
                               .trimmed()
                               .split(',');
    if (wh.size() != 2) return QImage();
    const int w = wh[0].toInt(), h = wh[1].toInt();
    const QByteArray raw =
        vt::Run(vt::FfmpegProgram(), {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (raw.size() != w * h * 3) return QImage();
    return QImage(reinterpret_cast<const uchar*>(raw.constData()), w, h, w * 3, QImage::Format_RGB888).copy();
}

// The colour a still of `layout` should show at (x, y) of its w x h, from the quadrant picture.
QColor ExpectedStillColour(int layout, int x, int y, int w, int h) {
    switch (layout) {
    case kLayoutTwoCameras: return kCamera[x >= w / 2];
    case kLayoutFourCameras: return kCamera[(y >= h / 2) * 2 + (x >= w / 2)];
    default: return kCamera[layout - kLayoutCamera1];
    }
}

struct WorkAreaScope {
    explicit WorkAreaScope(QRect r) : saved(TMainForm::WorkArea()) { TMainForm::WorkArea() = [r] { return r; }; }
    ~WorkAreaScope() { TMainForm::WorkArea() = saved; }
    std::function<QRect()> saved;
};

QRect WorkFor(int preset) {
    const QSize s = TMainForm::PresetClientSize(preset);
    return QRect(0, 0, s.width() + 10, s.height() + 25);
}

// The seams of stills and prints, put back afterwards.
struct DialogScope {
    DialogScope() : chooser(StillFileChooser()), printer(PrintDialogRunner()) {}
    ~DialogScope() {
        StillFileChooser() = chooser;
        PrintDialogRunner() = printer;
    }
    std::function<QString(const QString&)> chooser;
    std::function<bool(QPrinter&)> printer;
};

// ---- pure tables --------------------------------------------------------------------------

TEST(PictureLayout, WindowAndDestinationOfEachLayout) {
    const struct {
        int w, h, layout;
        QRect current;
        Edges window, destination;
    } cases[] = {
        {919, 688, 2, {}, {2, 172, 917, 512}, {0, 0, 919, 688}},  // top H div 4, height H div 2 - 4
        {919, 688, 4, {}, {2, 2, 917, 686}, {0, 0, 919, 688}},
        {919, 688, 11, {}, {2, 2, 917, 686}, {0, 0, 1838, 1389}},  // 688 x 2.02 = 1389.76
        {766, 573, 12, {}, {2, 2, 764, 571}, {-766, 0, 766, 1157}},
        {919, 688, 13, {}, {2, 2, 917, 686}, {0, -688, 1838, 688}},
        {919, 688, 14, {}, {2, 2, 917, 686}, {-919, -688, 919, 688}},
        {431, 323, 2, {}, {2, 80, 429, 237}, {0, 0, 431, 323}},  // odd sizes divide toward zero
        {919, 688, 7, {5, 6, 300, 200}, {2, 2, 917, 686}, {0, 0, 300, 200}},  // unknown: the size stays
        {3, 3, 4, {}, {2, 2, 2, 2}, {0, 0, 3, 3}},  // an area too small for the inset: an empty window
    };
    for (const auto& c : cases) {
        const PicturePlacement p = PlacePicture(c.layout, c.w, c.h, c.current);
        EXPECT_EQ(EdgesOf(p.window), c.window) << c.w << "x" << c.h << " layout " << c.layout;
        EXPECT_EQ(EdgesOf(p.destination), c.destination) << c.w << "x" << c.h << " layout " << c.layout;
    }
}

TEST(PictureLayout, StillSourceAndSize) {
    const struct {
        int layout, w, h;
        QRect source;
        QSize size;
    } cases[] = {
        {4, 704, 480, {0, 0, 704, 480}, {704, 480}},       {2, 704, 480, {0, 0, 704, 240}, {704, 240}},
        {11, 704, 480, {0, 0, 352, 240}, {704, 480}},      {12, 704, 480, {352, 0, 352, 240}, {704, 480}},
        {13, 704, 480, {0, 240, 352, 240}, {704, 480}},    {14, 704, 480, {352, 240, 352, 240}, {704, 480}},
        {14, 705, 481, {352, 240, 352, 240}, {705, 481}},  {2, 705, 481, {0, 0, 705, 240}, {705, 240}},
        {9, 320, 240, {0, 0, 320, 240}, {320, 240}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StillSource(c.layout, c.w, c.h), c.source) << c.layout << " " << c.w << "x" << c.h;
        EXPECT_EQ(StillSize(c.layout, c.w, c.h), c.size) << c.layout << " " << c.w << "x" << c.h;
    }
    EXPECT_TRUE(StillImage(QImage(), 4).isNull());
}

TEST(PictureLayout, PrintFit) {
    const struct {
        int pageW, pageH, layout;
        Edges area;
    } cases[] = {
        {4800, 6600, 4, {0, 0, 4800, 3600}},      // portrait size reported: g = 3600 fits the height
        {6600, 3600, 4, {900, 0, 5699, 3600}},    // g = 4950 > 3600: trunc(3600 x 1.333333333) = 4799
        {6600, 4800, 4, {740, 0, 5860, 3840}},    // a page that takes 5120 x 3840, centred
        {7016, 4961, 4, {948, 0, 6068, 3840}},
        {5120, 3840, 4, {0, 0, 5120, 3840}},
        {5119, 6000, 4, {0, 0, 5119, 3839}},      // one pixel too narrow: the fit
        {6600, 3600, 2, {900, 0, 5699, 1800}},    // two cameras: half as high
        {7016, 4961, 2, {948, 0, 6068, 1920}},
        {4800, 6600, 12, {0, 0, 4800, 3600}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EdgesOf(PrintArea(c.pageW, c.pageH, c.layout)), c.area) << c.pageW << "x" << c.pageH << " " << c.layout;
        const Edges target = EdgesOf(PrintTarget(c.pageW, c.pageH, c.layout));
        EXPECT_EQ(target, (Edges{c.area.left + 1, 1, c.area.right - 1, c.area.bottom - 1}));
    }
}

TEST(PictureLayout, VolumeSteps) {
    EXPECT_EQ(VolumeStepToRaw(15, 0, 65535), 32767u);
    int step = -1;
    ASSERT_TRUE(RawToVolumeStep(32768, 0, 65535, step));
    EXPECT_EQ(step, 15);
    for (uint32_t lo : {0u, 100u, 4000000000u})
        for (uint32_t span : {30u, 60u, 65535u, 200000u})
            for (int v = 0; v <= 30; ++v) {
                ASSERT_TRUE(RawToVolumeStep(VolumeStepToRaw(v, lo, lo + span), lo, lo + span, step));
                EXPECT_EQ(step, v) << lo << "+" << span;
            }
    EXPECT_EQ(VolumeStepToRaw(-3, 10, 40), 10u);
    EXPECT_EQ(VolumeStepToRaw(31, 10, 40), 40u);
    EXPECT_EQ(VolumeStepToRaw(12, 77, 77), 77u) << "an empty range";
    EXPECT_FALSE(RawToVolumeStep(77, 77, 77, step)) << "an empty range has no step";
    ASSERT_TRUE(RawToVolumeStep(5, 10, 40, step));
    EXPECT_EQ(step, 0) << "below the range";
    ASSERT_TRUE(RawToVolumeStep(99, 10, 40, step));
    EXPECT_EQ(step, 30) << "above the range";

    QtAudioOutput out;  // no device needed: the volume is kept for the next one
    uint32_t lo = 1, hi = 0, raw = 0;
    ASSERT_TRUE(out.VolumeRange(lo, hi));
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 65535u);
    ASSERT_TRUE(out.ReadVolume(raw));
    EXPECT_EQ(raw, 65535u) << "full loudness at start";
    ASSERT_TRUE(out.WriteVolume(32767));
    ASSERT_TRUE(out.ReadVolume(raw));
    EXPECT_EQ(raw, 32767u);
}

// ---- the player in the main window ----------------------------------------------------------

class PictureWindow : public testing::Test {
protected:
    void Start(int preset = 0) {
        area = std::make_unique<WorkAreaScope>(WorkFor(preset));
        for (int i = 1; i <= 2; ++i)
            vt::WriteHeaderOnly(card.data + QString("/00/FILE%1.ASF").arg(i, 5, 10, QChar('0')),
                                vt::FileTime(2025, 1, 31, 10, i, 0), 40ULL * 10000000);
        viewer = std::make_unique<vt::Viewer>(card.viewer);
        ListControl->TimerInitTimer();
        ASSERT_EQ(ListControl->RowCount(), 2);
        MainForm->show();
        QCoreApplication::processEvents();
        PlayControl->Panel9->SetImage(Quadrants());
        PlayControl->printSettleMs = 0;
    }
    void TearDown() override {
        viewer.reset();
        area.reset();
    }
    // The colour the window shows at the centre of the video window.
    static QColor CentreColour() {
        const QImage shot = PlayControl->Panel9->grab().toImage();
        return shot.pixelColor(shot.width() / 2, shot.height() / 2);
    }
    vt::Card card;
    QTemporaryDir out;
    std::unique_ptr<WorkAreaScope> area;
    std::unique_ptr<vt::Viewer> viewer;
    DialogScope dialogs;
};

// Every layout through the window's buttons: the video window and destination of the table for
// the video panel, the enlarged camera in the middle of the window, the still of the layout
// (size by ffprobe, colours by ffmpeg's decode) whatever layout mode is passed.
TEST_F(PictureWindow, EachLayoutPlacesThePictureAndSavesItsStill) {
    Start(0);
    ASSERT_EQ(PlayControl->size(), QSize(919, 688));
    EXPECT_EQ(PlayControl->CurrentLayout(), 4) << "four cameras from the view file's default";
    const struct {
        QPushButton* button;
        int layout;
        QRect window;
    } cases[] = {
        {MainForm->Image2Screen, 2, QRect(2, 172, 915, 340)}, {MainForm->Image4Screen, 4, QRect(2, 2, 915, 684)},
        {MainForm->ImageZoom1, 11, QRect(2, 2, 915, 684)},    {MainForm->ImageZoom2, 12, QRect(2, 2, 915, 684)},
        {MainForm->ImageZoom3, 13, QRect(2, 2, 915, 684)},    {MainForm->ImageZoom4, 14, QRect(2, 2, 915, 684)},
    };
    for (const auto& c : cases) {
        c.button->click();
        ASSERT_EQ(PlayControl->CurrentLayout(), c.layout);
        EXPECT_EQ(PlayControl->Panel9->geometry(), c.window) << c.layout;
        EXPECT_EQ(PlayControl->Panel9->Destination(), PlacePicture(c.layout, 919, 688, {}).destination);
        EXPECT_EQ(PlayControl->PictureOffset(), PlayControl->Panel9->Destination().topLeft());
        if (c.layout >= kLayoutCamera1) {
            EXPECT_TRUE(Near(CentreColour(), kCamera[c.layout - kLayoutCamera1], 2)) << c.layout;
        }

        const QString path = out.filePath(QString("still%1.jpg").arg(c.layout));
        ASSERT_TRUE(PlayControl->SaveBMP(path, c.layout == 2 ? 2 : 1, false)) << "the mode argument is not used";
        const QImage still = DecodeWithFfmpeg(path);
        ASSERT_FALSE(still.isNull()) << path;
        EXPECT_EQ(still.size(), c.layout == 2 ? QSize(704, 240) : QSize(704, 480)) << c.layout;
        int bad = 0;
        for (int y = 6; y < still.height(); y += 37)
            for (int x = 5; x < still.width(); x += 41) {
                if (std::abs(x - still.width() / 2) < 8 || std::abs(y - still.height() / 2) < 8) continue;
                const QColor want = ExpectedStillColour(c.layout, x, y, still.width(), still.height());
                if (!Near(still.pixelColor(x, y), want, 12)) ++bad;
            }
        EXPECT_EQ(bad, 0) << c.layout;
    }
    // Cameras 3 and 4 do not exist in the two-camera picture.
    MainForm->Image2Screen->click();
    MainForm->ImageZoom4->click();
    EXPECT_EQ(PlayControl->CurrentLayout(), 2);
    MainForm->ImageZoom1->click();
    EXPECT_EQ(PlayControl->CurrentLayout(), 11);
    MainForm->ImageZoom0->click();
    EXPECT_EQ(PlayControl->CurrentLayout(), 2) << "all cameras of the two-camera picture";

    // The window changes preset: the layout is placed again in the new video panel.
    MainForm->ImageZoom2->click();
    MainForm->resize(TMainForm::PresetClientSize(1));
    QCoreApplication::processEvents();
    ASSERT_EQ(PlayControl->size(), QSize(766, 573));
    EXPECT_EQ(EdgesOf(PlayControl->Panel9->Destination()), (Edges{-766, 0, 766, 1157}));
}

TEST_F(PictureWindow, NoPictureOrNoWritableFolderWritesNothing) {
    Start(3);
    PlayControl->Panel9->Clear();
    const QString path = out.filePath("none.jpg");
    EXPECT_FALSE(PlayControl->SaveBMP(path, 2, false));
    EXPECT_FALSE(PlayControl->SaveBMP(path, 2, true));
    EXPECT_FALSE(QFile::exists(path));
    PlayControl->Panel9->SetImage(Quadrants());
    EXPECT_FALSE(PlayControl->SaveBMP(out.filePath("missing/folder/x.jpg"), 2, false));
    EXPECT_FALSE(QFileInfo::exists(out.filePath("missing")));
}

// The still button proposes the list's name, first in the user's pictures folder (not in the
// folder the viewer was started in), then in the last still folder, and tells how it went; the
// print button prints to the printer the dialog chose, with the still's name as the job title.
TEST_F(PictureWindow, StillAndPrintButtons) {
    const vt::HomeScope home;
    ASSERT_TRUE(QDir().mkpath(home.dir.filePath("Pictures")));
    const QString started = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(out.path()));
    Start(3);
    ListControl->ListView1SelectItem(0);
    QString name;
    ASSERT_TRUE(ListControl->GetScreeshotFileName(name));
    QStringList proposed;
    QString answer = out.filePath("shots/a.jpg");
    StillFileChooser() = [&](const QString& p) {
        proposed << p;
        return answer;
    };
    viewer->shown.clear();
    MainForm->ImageScreenShot->click();  // the folder does not exist: the save fails
    answer = out.filePath("b.jpg");
    MainForm->ImageScreenShot->click();
    answer = QString();  // cancelled
    MainForm->ImageScreenShot->click();
    QDir::setCurrent(started);
    EXPECT_EQ(proposed, QStringList({home.dir.filePath("Pictures/") + name, out.filePath("shots/") + name,
                                     QDir(out.path()).filePath(name)}));
    EXPECT_EQ(viewer->shown, std::vector<int>({3, 2}));
    EXPECT_TRUE(QFile::exists(out.filePath("b.jpg")));
    EXPECT_EQ(MainForm->StillFolder(), QFileInfo(out.path()).absoluteFilePath());

    QString title;
    PrintDialogRunner() = [&](QPrinter& printer) {
        title = printer.docName();
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(out.filePath("print.pdf"));
        return true;
    };
    viewer->shown.clear();
    MainForm->ImagePrint->click();
    EXPECT_EQ(title, name);
    EXPECT_TRUE(QFile::exists(out.filePath("print.pdf")));
    EXPECT_TRUE(viewer->shown.empty());

    QFile::remove(out.filePath("print.pdf"));
    PrintDialogRunner() = [](QPrinter&) { return false; };  // cancelled: nothing printed, no failure
    MainForm->ImagePrint->click();
    EXPECT_TRUE(viewer->shown.empty());
    EXPECT_FALSE(QFile::exists(out.filePath("print.pdf")));
}

// One print to PDF: poppler's pdfinfo reads the job title and a landscape page; pdftoppm's
// rendering shows the four cameras where the print fit puts the picture, at the top, centred.
TEST_F(PictureWindow, PrintToPdfWithItsTitleAndThePictureWhereTheFitPutsIt) {
    Start(3);
    const QString pdf = out.filePath("print.pdf");
    QRectF paintMm;
    QSizeF pageMm;
    int resolution = 0;
    PrintDialogRunner() = [&](QPrinter& printer) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        paintMm = printer.pageLayout().paintRect(QPageLayout::Millimeter);
        pageMm = printer.pageLayout().fullRect(QPageLayout::Millimeter).size();
        resolution = printer.resolution();
        return true;
    };
    PlayControl->ShowChanel(4);
    const QString title = "250131100100_FILE00001.jpg";
    ASSERT_TRUE(PlayControl->SaveBMP(title, 2, true));
    ASSERT_TRUE(QFile::exists(pdf));
    EXPECT_TRUE(vt::ReadBytes(pdf).startsWith("%PDF"));
    ASSERT_GT(pageMm.width(), pageMm.height()) << "landscape";

    const QString pdfinfo = QStandardPaths::findExecutable("pdfinfo");
    const QString pdftoppm = QStandardPaths::findExecutable("pdftoppm");
    if (pdfinfo.isEmpty() || pdftoppm.isEmpty()) GTEST_SKIP() << "poppler-utils not installed";
    const QString info = QString::fromUtf8(vt::Run(pdfinfo, {pdf}));
    EXPECT_TRUE(info.contains(QRegularExpression("Title:\\s+" + QRegularExpression::escape(title) + "\n"))) << info;
    EXPECT_TRUE(info.contains(QRegularExpression("Pages:\\s+1\n"))) << info;

    // Render at 20 dpi and look at the middle of each camera's quadrant.
    const int dpi = 20;
    vt::Run(pdftoppm, {"-r", QString::number(dpi), "-singlefile", "-png", pdf, out.filePath("page")});
    const QImage page(out.filePath("page.png"));
    ASSERT_FALSE(page.isNull());
    const double mmPerInch = 25.4;
    const int pageW = int(paintMm.width() / mmPerInch * resolution), pageH = int(paintMm.height() / mmPerInch * resolution);
    const QRect target = PrintTarget(pageW, pageH, 4);
    auto toPage = [&](double devX, double devY) {
        return QPoint(int((paintMm.left() / mmPerInch + devX / resolution) * dpi),
                      int((paintMm.top() / mmPerInch + devY / resolution) * dpi));
    };
    for (int q = 0; q < 4; ++q) {
        const QPoint at = toPage(target.x() + target.width() * (q % 2 ? 0.75 : 0.25),
                                 target.y() + target.height() * (q / 2 ? 0.75 : 0.25));
        EXPECT_TRUE(Near(page.pixelColor(at), kCamera[q], 20)) << "camera " << q + 1 << " at " << at.x() << "," << at.y();
    }
    const QPoint below = toPage(target.center().x(), target.bottom() + resolution * 5 / mmPerInch);  // 5 mm lower
    ASSERT_LT(below.y(), page.height());
    EXPECT_TRUE(Near(page.pixelColor(below), Qt::white, 10)) << "nothing below the picture";
}

// ---- volume -------------------------------------------------------------------------------

// A sound output whose volume control the test sets: range, value, refusals, writes counted.
struct FakeOutput : AudioOutput {
    uint32_t minimum = 0, maximum = 65535, value = 0;
    bool hasControl = true, refuseWrites = false;
    int writes = 0;
    bool Open(int, int) override { return true; }
    void Write(const int16_t*, size_t) override {}
    void Suspend() override {}
    void Resume() override {}
    void Reset() override {}
    void Close() override {}
    bool VolumeRange(uint32_t& lo, uint32_t& hi) const override {
        lo = minimum;
        hi = maximum;
        return hasControl;
    }
    bool ReadVolume(uint32_t& v) const override {
        v = value;
        return hasControl;
    }
    bool WriteVolume(uint32_t v) override {
        if (!hasControl || refuseWrites) return false;
        ++writes;
        value = v;
        return true;
    }
};

struct OutputLayer : vt::FakeLayer {
    AudioOutput** output;
    explicit OutputLayer(AudioOutput** o) : output(o) {}
    AudioOutput* SoundOutput() override { return *output; }
};

class Volume : public testing::Test {
protected:
    void SetUp() override {
        area = std::make_unique<WorkAreaScope>(WorkFor(3));
        saved = PlaybackLayerFactory();
        PlaybackLayerFactory() = [this]() -> std::unique_ptr<PlaybackLayer> {
            return std::make_unique<OutputLayer>(&current);
        };
        viewer = std::make_unique<vt::Viewer>(card.viewer, true);
    }
    void TearDown() override {
        viewer.reset();
        PlaybackLayerFactory() = saved;
        area.reset();
    }
    vt::Card card;
    FakeOutput output;
    AudioOutput* current = &output;
    std::unique_ptr<WorkAreaScope> area;
    std::function<std::unique_ptr<PlaybackLayer>()> saved;
    std::unique_ptr<vt::Viewer> viewer;
};

TEST_F(Volume, StepsOnTheOutputsRangeRoundTripAndClamp) {
    TPlayControl* player = PlayControl;
    ASSERT_TRUE(player->SetVolume(15));
    EXPECT_EQ(output.value, 32767u);
    output.value = 32768;
    EXPECT_EQ(player->GetVolume(), 15);
    for (int v = 0; v <= 30; ++v) {
        ASSERT_TRUE(player->SetVolume(v));
        EXPECT_EQ(player->GetVolume(), v);
    }
    ASSERT_TRUE(player->SetVolume(-4));
    EXPECT_EQ(output.value, 0u);
    ASSERT_TRUE(player->SetVolume(99));
    EXPECT_EQ(output.value, 65535u);
    EXPECT_EQ(player->GetVolume(), 30);

    // The volume bar sets it; a refit moves the thumb to what the output holds.
    emit MainForm->ImageVolume->VolumeChanged(6);
    EXPECT_EQ(output.value, 6u * 65535 / 30);
    output.value = 20 * 65535 / 30;
    player->ResizeView();
    EXPECT_EQ(MainForm->ImageVolume->Volume(), 20);

    // An empty range: the minimum is written and the volume remembered, never a division by zero.
    output.minimum = output.maximum = 500;
    ASSERT_TRUE(player->SetVolume(12));
    EXPECT_EQ(output.value, 500u);
    EXPECT_EQ(player->GetVolume(), 12);
}

TEST_F(Volume, NothingIsWrittenWithoutAnOutputAControlOrTheCard) {
    TPlayControl* player = PlayControl;
    ASSERT_TRUE(player->SetVolume(9));
    const int writes = output.writes;

    output.refuseWrites = true;  // a refused write: false, the volume stays what it was
    EXPECT_FALSE(player->SetVolume(25));
    output.refuseWrites = false;
    output.hasControl = false;  // no control: false, the remembered volume is read
    EXPECT_FALSE(player->SetVolume(25));
    EXPECT_EQ(player->GetVolume(), 9);
    output.hasControl = true;

    current = nullptr;  // the sound output gone
    EXPECT_FALSE(player->SetVolume(25));
    EXPECT_FALSE(player->InitMasterVolumeControl());
    EXPECT_EQ(player->GetVolume(), 9);
    current = &output;
    EXPECT_EQ(output.writes, writes);

    SetDriveProbeForTest([](const QString&) { return false; });  // the card removed
    EXPECT_TRUE(player->SetVolume(3)) << "nothing to do";
    EXPECT_EQ(player->GetVolume(), 0);
    EXPECT_FALSE(player->InitMasterVolumeControl());
    EXPECT_EQ(output.writes, writes);
    SetDriveProbeForTest(nullptr);
    EXPECT_EQ(player->GetVolume(), 9);
}

// ---- screenshots ----------------------------------------------------------------------------

// What a person sees of the main window at each layout, largest preset: a four-camera picture
// with the camera numbers drawn in, in the window's own picture where the video panel lies.
// Saved as layout-<n>.png in MARVANE_SHOT_DIR when it is set.
TEST_F(PictureWindow, Screenshots) {
    QString dir = qEnvironmentVariable("MARVANE_SHOT_DIR");
    if (dir.isEmpty()) dir = out.path();
    QDir().mkpath(dir);
    Start(0);
    ListControl->ListView1SelectItem(0);
    QImage picture = Quadrants();
    {
        QPainter p(&picture);
        QFont f = p.font();
        f.setPixelSize(120);
        p.setFont(f);
        p.setPen(Qt::white);
        for (int q = 0; q < 4; ++q)
            p.drawText(QRect((q % 2) * 352, (q / 2) * 240, 352, 240), Qt::AlignCenter, QString::number(q + 1));
    }
    PlayControl->Panel9->SetImage(picture);
    // Where the panel shows each camera, as fractions of the panel: a point of the camera's
    // flat colour and the middle of its number.
    struct Shown {
        int camera;
        QPointF colour, number;
    };
    const QList<Shown> four = {{0, {0.06, 0.06}, {0.25, 0.25}}, {1, {0.56, 0.06}, {0.75, 0.25}},
                               {2, {0.06, 0.56}, {0.25, 0.75}}, {3, {0.56, 0.56}, {0.75, 0.75}}};
    const QList<Shown> two = {{0, {0.06, 0.5}, {0.25, 0.5}}, {1, {0.56, 0.5}, {0.75, 0.5}}};
    auto zoom = [](int camera) { return QList<Shown>{{camera, {0.15, 0.15}, {0.5, 0.5}}, {camera, {0.85, 0.85}, {0.5, 0.5}}}; };
    const struct {
        QPushButton* button;
        int layout;
        QList<Shown> shown;
    } cases[] = {{MainForm->Image4Screen, 4, four}, {MainForm->Image2Screen, 2, two}, {MainForm->Image4Screen, 4, four},
                 {MainForm->ImageZoom1, 11, zoom(0)}, {MainForm->ImageZoom2, 12, zoom(1)},
                 {MainForm->ImageZoom3, 13, zoom(2)}, {MainForm->ImageZoom4, 14, zoom(3)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        c.button->click();
        ASSERT_EQ(PlayControl->CurrentLayout(), c.layout);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        const QImage shot = MainForm->grab().toImage();
        EXPECT_TRUE(shot.save(QDir(dir).filePath(QString("layout-%1.png").arg(c.layout))));
        const QRect panel(PlayControl->Panel9->mapTo(MainForm, QPoint(0, 0)), PlayControl->Panel9->size());
        ASSERT_TRUE(shot.rect().contains(panel));
        auto at = [&](QPointF f) { return panel.topLeft() + QPoint(int(f.x() * panel.width()), int(f.y() * panel.height())); };
        for (const Shown& s : c.shown) {
            EXPECT_TRUE(Near(shot.pixelColor(at(s.colour)), kCamera[s.camera], 12)) << "camera " << s.camera + 1;
            // The number: white strokes near the middle of the camera's part.
            const QPoint middle = at(s.number);
            int white = 0;
            for (int y = middle.y() - panel.height() / 12; y <= middle.y() + panel.height() / 12; ++y)
                for (int x = middle.x() - panel.width() / 24; x <= middle.x() + panel.width() / 24; ++x)
                    if (Near(shot.pixelColor(x, y), Qt::white, 30)) ++white;
            EXPECT_GT(white, 50) << "the number of camera " << s.camera + 1;
        }
    }
}

}  // namespace
