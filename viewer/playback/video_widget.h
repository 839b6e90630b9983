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
    // Where the picture goes inside the widget; the whole widget unless set.
    void SetDestination(const QRect& r);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
    QRect destination_;
};

#endif
