#pragma once
// The master windows: people (service users or helpers), service types and the
// ledger's row height setting.
#include <cstdint>
#include <optional>
#include <string>

#include "talvo/store/db.h"
#include "talvo/ui/window.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace talvo::ui {

class TreeList;

// Service users or helpers: list, search, add, overwrite, delete.
class PeopleMaster final : public Window {
    Q_OBJECT
public:
    PeopleMaster(App* app, PersonKind kind, const QString& title);

    void refresh();
    void clear_form();
    void save();
    void remove();

private:
    void load_selected();
    std::optional<Person> read_person(std::int64_t id);

    PersonKind kind_;
    QString word_;  // 利用者 or ヘルパー
    QLineEdit* search_;
    QLabel* count_;
    TreeList* tree_;
    QLineEdit* name_;
    QLineEdit* kana_;
    QLineEdit* code_;
    std::int64_t edit_id_ = 0;
};

// Service types: name and category pairs in list order.
class TypeMaster final : public Window {
    Q_OBJECT
public:
    explicit TypeMaster(App* app);

    void refresh();
    void clear_form();
    void save();
    void remove();

private:
    void load_selected();

    TreeList* tree_;
    QLineEdit* name_;
    QComboBox* category_;
};

// The dispatch ledger's data row height.
class SettingsWin final : public Window {
    Q_OBJECT
public:
    explicit SettingsWin(App* app);

    void save();

private:
    QLineEdit* height_;
};

// A decimal number as the user may type it (blanks around, full-width digits);
// none for anything else, infinities and NaN included.
std::optional<double> parse_decimal(const std::string& s);

}  // namespace talvo::ui
