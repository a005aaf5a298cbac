/*
 * Shows QR images for a list of URLs one page at a time in a white window. The constructor builds
 * the widgets and ends with go(0), which fills in the first page; the buttons and the arrow keys
 * lead to go as well. It draws a page on its first visit and keeps the image in images_ for later
 * ones.
 */
#include "talvo/ui/qr_view.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "talvo/ui/window.h"

namespace talvo::ui {

// images_ takes its size from the member urls_, not the moved-from parameter, so urls_ must stay
// declared before it.
QrView::QrView(QWidget* parent, std::vector<std::string> urls, Draw draw, QString caption, bool modal, bool show)
    : QWidget(parent, Qt::Window),
      urls_(std::move(urls)),
      draw_(std::move(draw)),
      images_(urls_.size()),
      caption_(std::move(caption)) {
    setWindowTitle(QStringLiteral("名簿QR　") + caption_);
    // Closing deletes the viewer, so a raw pointer to it is dead after destroy().
    setAttribute(Qt::WA_DeleteOnClose);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    if (modal) setWindowModality(Qt::ApplicationModal);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(12, 8, 12, 8);
    lay->setSpacing(0);
    head_ = new QLabel(this);
    head_->setFont(FONT());
    head_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lay->addWidget(head_);
    lay->addSpacing(6);
    image_ = new QLabel(this);
    image_->setAlignment(Qt::AlignCenter);
    lay->addWidget(image_);
    lay->addSpacing(6);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    if (images_.size() > 1) {
        prev_ = new QPushButton(QStringLiteral("◀ 前へ"), this);
        next_ = new QPushButton(QStringLiteral("次へ ▶"), this);
        row->addWidget(prev_);
        row->addWidget(next_);
        row->addSpacing(6);
        connect(prev_, &QPushButton::clicked, this, [this] { run_guarded(this, [this] { go(-1); }); });
        connect(next_, &QPushButton::clicked, this, [this] { run_guarded(this, [this] { go(1); }); });
    }
    auto* close = new QPushButton(QStringLiteral("閉じる"), this);
    connect(close, &QPushButton::clicked, this, [this] { destroy(); });
    row->addWidget(close);
    lay->addLayout(row);

    // This finds only children that already exist: a widget created after this line would not turn
    // pages with the arrow keys.
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

    go(0);
    if (show) this->show();
}

void QrView::go(int step) {
    if (images_.empty()) return;
    const int last = static_cast<int>(images_.size()) - 1;
    // At an end the page stays: with three images, go(1) on page 2 clamps 3 back to 2.
    page_ = std::clamp(page_ + step, 0, last);
    QImage& img = images_[static_cast<std::size_t>(page_)];
    if (img.isNull()) img = draw_(urls_[static_cast<std::size_t>(page_)]);
    image_->setPixmap(QPixmap::fromImage(img));
    if (images_.size() == 1) {
        head_->setText(caption_ + QStringLiteral("　スマホのカメラで読み取ってください"));
        // With one image prev_ and next_ were never created, so the code below must not run.
        return;
    }
    head_->setText(
        caption_ +
        QStringLiteral("　%1／%2枚目\nスマホで1枚読み取ったら「次へ」を押して、全部の枚数を続けて読み取ってください")
            .arg(page_ + 1)
            .arg(images_.size()));
    prev_->setEnabled(page_ > 0);
    next_->setEnabled(page_ < last);
}

// Qt hands the modal grab back to the window below when this one closes.
void QrView::destroy() { close(); }

bool QrView::page_key(int key) {
    if (key != Qt::Key_Right && key != Qt::Key_Left) return false;
    if (images_.size() > 1) run_guarded(this, [this, key] { go(key == Qt::Key_Right ? 1 : -1); });
    return true;
}

void QrView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) return destroy();
    if (!page_key(event->key())) QWidget::keyPressEvent(event);
}

bool QrView::eventFilter(QObject* watched, QEvent* event) {
    // Returning true keeps the key from the child; other keys go on to it as usual.
    if (event->type() == QEvent::KeyPress && page_key(static_cast<QKeyEvent*>(event)->key())) return true;
    return QWidget::eventFilter(watched, event);
}

}  // namespace talvo::ui
