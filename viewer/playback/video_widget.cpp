#include "video_widget.h"

#include <QPainter>

VideoWidget::VideoWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void VideoWidget::SetImage(const QImage& image) {
    image_ = image;
    update();
}

void VideoWidget::Clear() {
    image_ = QImage();
    update();
}

void VideoWidget::SetDestination(const QRect& r) {
    destination_ = r;
    update();
}

void VideoWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (image_.isNull()) return;
    const QRect dst = destination_.isNull() ? rect() : destination_;
    QSize fit = image_.size().scaled(dst.size(), Qt::KeepAspectRatio);
    const QRect target(dst.x() + (dst.width() - fit.width()) / 2, dst.y() + (dst.height() - fit.height()) / 2,
                       fit.width(), fit.height());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
}
