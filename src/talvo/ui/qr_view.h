#pragma once
// The roster QR viewer: one code at a time, large enough for a phone's camera, with paging
// through the codes of a split roster.
#include <QImage>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace talvo::ui {

class QrView final : public QWidget {
    Q_OBJECT
public:
    using Draw = std::function<QImage(const std::string& url)>;
    // A window of its own kept above `parent`; modal when `modal`, shown when `show`. Each
    // code is drawn by `draw` when its page is first shown: a roster of many codes opens at
    // the cost of one.
    QrView(QWidget* parent, std::vector<std::string> urls, Draw draw, QString caption, bool modal = true,
           bool show = true);

    // Moves by `step` pages, kept within the first and the last.
    void go(int step);
    void destroy();

    int page() const { return page_; }
    QLabel* head() const { return head_; }
    QLabel* image_label() const { return image_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // The arrow keys turn pages from any child: a focused push button would move the focus with them.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // True when the key turned a page (or would, with one page: the arrows then do nothing).
    bool page_key(int key);

    std::vector<std::string> urls_;
    Draw draw_;
    std::vector<QImage> images_;  // null until drawn
    QString caption_;
    int page_ = 0;
    QLabel* head_;
    QLabel* image_;
    QPushButton* prev_ = nullptr;
    QPushButton* next_ = nullptr;
};

}  // namespace talvo::ui
