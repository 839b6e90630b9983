#include "picture_layout.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

namespace {
// A rectangle from its edges (right and bottom exclusive).
QRect Edges(int left, int top, int right, int bottom) { return QRect(left, top, right - left, bottom - top); }

// The upper cameras are enlarged a little more than twice in height.
int UpperHeight(int h) { return int(std::trunc(h * 2.02)); }

// One of the user's standard folders when it exists, else the home folder.
QString UserFolder(QStandardPaths::StandardLocation where) {
    const QString folder = QStandardPaths::writableLocation(where);
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

// The folder of the last print to a file; empty before the first.
QString& LastPrintFolder() {
    static QString folder;
    return folder;
}
}  // namespace

PicturePlacement PlacePicture(int layout, int w, int h, const QRect& current) {
    PicturePlacement p;
    p.window = QRect(2, 2, std::max(0, w - 4), std::max(0, h - 4));
    if (layout == kLayoutTwoCameras) {
        p.window.moveTop(h / 4);
        p.window.setHeight(std::max(0, h / 2 - 4));
    }
    switch (layout) {
    case kLayoutFourCameras:
    case kLayoutTwoCameras: p.destination = Edges(0, 0, w, h); break;
    case kLayoutCamera1: p.destination = Edges(0, 0, 2 * w, UpperHeight(h)); break;
    case kLayoutCamera1 + 1: p.destination = Edges(-w, 0, w, UpperHeight(h)); break;
    case kLayoutCamera1 + 2: p.destination = Edges(0, -h, 2 * w, h); break;
    case kLayoutCamera1 + 3: p.destination = Edges(-w, -h, w, h); break;
    default: p.destination = QRect(0, 0, current.width(), current.height()); break;
    }
    return p;
}

QRect StillSource(int layout, int w, int h) {
    switch (layout) {
    case kLayoutTwoCameras: return QRect(0, 0, w, h / 2);
    case kLayoutCamera1: return QRect(0, 0, w / 2, h / 2);
    case kLayoutCamera1 + 1: return QRect(w / 2, 0, w / 2, h / 2);
    case kLayoutCamera1 + 2: return QRect(0, h / 2, w / 2, h / 2);
    case kLayoutCamera1 + 3: return QRect(w / 2, h / 2, w / 2, h / 2);
    default: return QRect(0, 0, w, h);
    }
}

QSize StillSize(int layout, int w, int h) { return layout == kLayoutTwoCameras ? QSize(w, h / 2) : QSize(w, h); }

QImage StillImage(const QImage& picture, int layout) {
    if (picture.isNull()) return QImage();
    const int w = picture.width(), h = picture.height();
    const QRect source = StillSource(layout, w, h);
    const QSize size = StillSize(layout, w, h);
    if (source.isEmpty() || size.isEmpty()) return QImage();
    QImage part = picture.copy(source).convertToFormat(QImage::Format_RGB888);
    if (part.size() == size) return part;
    return part.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QRect PrintArea(int pageW, int pageH, int layout) {
    int width = 5120, height = 3840;
    if (pageW < width || pageH < height) {
        constexpr double kRatio = 1.333333333;
        const int g = int(std::trunc(pageW / kRatio));
        if (pageH < g) {
            width = int(std::trunc(pageH * kRatio));
            height = pageH;
        } else {
            width = pageW;
            height = g;
        }
    }
    if (layout == kLayoutTwoCameras) height /= 2;
    return QRect(std::max(0, (pageW - width) / 2), 0, width, height);
}

QRect PrintTarget(int pageW, int pageH, int layout) {
    const QRect a = PrintArea(pageW, pageH, layout);
    return Edges(a.x() + 1, 1, a.x() + a.width() - 1, a.height() - 1);
}

std::function<QString(const QString&)>& StillFileChooser() {
    static std::function<QString(const QString&)> chooser = [](const QString& proposed) {
        QFileDialog dialog(QApplication::activeWindow(), "静止画ファイル保存");
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter("jpg (*.jpg)");
        dialog.setDefaultSuffix("jpg");
        dialog.selectFile(proposed);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
        return dialog.selectedFiles().first();
    };
    return chooser;
}

std::function<bool(QPrinter&)>& PrintDialogRunner() {
    static std::function<bool(QPrinter&)> runner = [](QPrinter& printer) {
        if (printer.outputFileName().isEmpty()) ProposePrintFile(printer);
        QPrintDialog dialog(&printer, QApplication::activeWindow());
        if (dialog.exec() != QDialog::Accepted) return false;
        if (printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty())
            LastPrintFolder() = QFileInfo(printer.outputFileName()).absolutePath();
        return true;
    };
    return runner;
}

QString DefaultStillFolder() { return UserFolder(QStandardPaths::PicturesLocation); }

void ProposePrintFile(QPrinter& printer) {
    const QString folder = LastPrintFolder().isEmpty() ? UserFolder(QStandardPaths::DocumentsLocation)
                                                       : LastPrintFolder();
    QString name = QFileInfo(printer.docName()).completeBaseName();
    if (name.isEmpty()) name = "print";
    // A file name ending in .pdf turns the printer into a PDF writer: the printer the dialog
    // would otherwise offer first is put back, keeping the file for "Print to File".
    const QPrinter::OutputFormat format = printer.outputFormat();
    printer.setOutputFileName(QDir(folder).filePath(name + ".pdf"));
    if (format == QPrinter::NativeFormat) printer.setOutputFormat(QPrinter::NativeFormat);
}
