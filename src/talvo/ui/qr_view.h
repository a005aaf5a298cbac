#pragma once
// The roster QR viewer: one code at a time, large enough for a phone's camera, with paging
// through the codes of a split roster.
#include <QImage>
#include <QString>
#include <QWidget>
#include <vector>

class QLabel;
class QPushButton;

namespace talvo::ui {

class QrView final : public QWidget {
    Q_OBJECT
public:
    // A window of its own kept above `parent`; modal when `modal`, shown when `show`.
    QrView(QWidget* parent, std::vector<QImage> images, QString caption, bool modal = true, bool show = true);

    // Moves by `step` pages, kept within the first and the last.
    void go(int step);
    void destroy();

    int page() const { return page_; }
    QLabel* head() const { return head_; }
    QLabel* image_label() const { return image_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::vector<QImage> images_;
    QString caption_;
    int page_ = 0;
    QLabel* head_;
    QLabel* image_;
    QPushButton* prev_ = nullptr;
    QPushButton* next_ = nullptr;
};

}  // namespace talvo::ui
