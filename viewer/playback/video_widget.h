// Paints the player's current picture: scaled into the destination rectangle with its aspect
// kept (letterbox), black around it. The current image also serves stills and printing.
#ifndef MARVANE_VIDEO_WIDGET_H
#define MARVANE_VIDEO_WIDGET_H

#include <QImage>
#include <QWidget>

class VideoWidget : public QWidget {
    Q_OBJECT
public:
    explicit VideoWidget(QWidget* parent = nullptr);
    void SetImage(const QImage& image);
    void Clear();
    const QImage& CurrentImage() const { return image_; }
    // Where the whole picture goes, in the widget's coordinates (it may reach beyond the widget:
    // an enlarged part); the picture is fitted inside it with its aspect kept. The whole widget
    // unless set.
    void SetDestination(const QRect& r);
    const QRect& Destination() const { return destination_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
    QRect destination_;
};

#endif
