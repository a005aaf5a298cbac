#pragma once
// Qt's own texts (file dialogs, standard buttons) in Japanese, as every other text.
class QCoreApplication;

namespace talvo::ui {

// Sets the Japanese locale for every widget and loads Qt's Japanese translations:
// those shipped with the program first, else the system's. False when none is found.
bool use_japanese(QCoreApplication& app);

}  // namespace talvo::ui
