// The QR code of the window's right-hand box, composed the way the design
// asks: a fill in `backgroundColor` masked by the code's mask image
// (makeQRCodeImage, qr_code_image.h) over `foregroundColor`, so the modules
// show in the foreground colour on the background colour, in rounded corners.
//
// The mask is made anew for every new text or size; `imageAvailable` says
// whether one could be made (false for an empty text, a character outside
// ASCII, a text too long for a QR code), and the window shows something else
// when it cannot. The mask is drawn at the window's device pixel ratio.
//
// A Qt Quick item: GUI thread only (painting may happen on the render thread,
// as QQuickPaintedItem arranges).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace pexamo {

// Not final: QML derives from the types it creates.
class QRCodeMaskItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QColor foregroundColor READ foregroundColor WRITE setForegroundColor NOTIFY
                 foregroundColorChanged)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY
                 backgroundColorChanged)
  Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY cornerRadiusChanged)
  Q_PROPERTY(bool imageAvailable READ imageAvailable NOTIFY imageAvailableChanged)

 public:
  explicit QRCodeMaskItem(QQuickItem* parent = nullptr);

  const QString& text() const { return text_; }
  void setText(const QString& text);
  QColor foregroundColor() const { return foregroundColor_; }
  void setForegroundColor(const QColor& color);
  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& color);
  qreal cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(qreal radius);
  bool imageAvailable() const { return imageAvailable_; }

  void paint(QPainter* painter) override;

  // The composed picture at `devicePixelRatio`: what paint() draws, without
  // the rounding of the corners. Null when no mask can be made.
  QImage composedImage(qreal devicePixelRatio) const;

 signals:
  void textChanged();
  void foregroundColorChanged();
  void backgroundColorChanged();
  void cornerRadiusChanged();
  void imageAvailableChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void refreshAvailability();
  const QImage& maskAt(qreal devicePixelRatio);

  QString text_;
  QColor foregroundColor_ = Qt::black;
  QColor backgroundColor_ = Qt::white;
  qreal cornerRadius_ = 0;
  bool imageAvailable_ = false;
  // The last mask made, and what it was made for.
  QImage mask_;
  QString maskText_;
  QSize maskPixels_;
};

}  // namespace pexamo
