// The player's picture layouts and what stills and prints take of the picture. A recording's
// picture holds up to four cameras, one in each quadrant (1 top left, 2 top right, 3 bottom left,
// 4 bottom right). Layouts: 4 the whole picture, 2 its upper half (cameras 1 and 2 side by side),
// 11..14 camera 1..4 enlarged to the whole video window.
// Also the seams where stills and prints meet the person: the save dialog and the print dialog.
#ifndef MARVANE_PICTURE_LAYOUT_H
#define MARVANE_PICTURE_LAYOUT_H

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>

class QPrinter;

constexpr int kLayoutTwoCameras = 2;
constexpr int kLayoutFourCameras = 4;
constexpr int kLayoutCamera1 = 11;  // .. kLayoutCamera1 + 3 for camera 4

// Where the picture goes in a video area of w x h pixels.
struct PicturePlacement {
    QRect window;       // the video window inside the area
    QRect destination;  // the whole picture's rectangle, in the video window's coordinates
};
// `current` is the destination last applied: an unknown layout keeps its size at 0, 0.
PicturePlacement PlacePicture(int layout, int w, int h, const QRect& current);

// The part of a decoded w x h picture a still of `layout` takes, and the still's size (the part
// is stretched to it). An unknown layout takes the whole picture.
QRect StillSource(int layout, int w, int h);
QSize StillSize(int layout, int w, int h);
// The still of `picture` for `layout` (24-bit RGB, nearest-pixel stretch); null for no picture.
QImage StillImage(const QImage& picture, int layout);

// Where a print puts the still on a page of pageW x pageH device pixels: 5120 x 3840, or the 4:3
// shape fitted into a smaller page; half as high in the two-camera layout; centred across, at
// the top. `PrintTarget` is that rectangle less a 1-pixel edge, where the picture is drawn.
QRect PrintArea(int pageW, int pageH, int layout);
QRect PrintTarget(int pageW, int pageH, int layout);

// Asks where to save a still: the proposed file (name, in the last still folder, or in
// DefaultStillFolder before the first still) -> the chosen path, empty when cancelled.
std::function<QString(const QString& proposed)>& StillFileChooser();
// Shows the print dialog for `printer`; false when cancelled. Its file for printing to a file
// is the job's name as a PDF in the folder last printed into, before that in the user's
// documents folder (ProposePrintFile).
std::function<bool(QPrinter& printer)>& PrintDialogRunner();

// The folder of the first still: the user's pictures folder (the home folder when there is
// none), never the folder the viewer happened to be started in.
QString DefaultStillFolder();
// Gives `printer` the file a print to a file goes to (the job's name with ".pdf", in the
// folder last printed into or the user's documents folder), keeping its printer as it was.
void ProposePrintFile(QPrinter& printer);

#endif
