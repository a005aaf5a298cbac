#include "talvo/app/startup.h"

namespace talvo {

std::unique_ptr<DB> open_office_db(const std::optional<std::filesystem::path>& path) {
    auto db = std::make_unique<DB>(path);
    db->seed_defaults();
    db->load_bundled_holidays();
    return db;
}

}  // namespace talvo
