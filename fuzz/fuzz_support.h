#pragma once
// What the fuzz targets share: a throw-away office database with two persons of fixed web IDs,
// so that seeds can name them.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/web/ids.h"

namespace talvo::fuzz {

inline constexpr const char* USER_WEB_ID = "UAAAAAAA";
inline constexpr const char* HELPER_WEB_ID = "HAAAAAAA";

// A folder of this process's own under the temporary folder, kept until the process ends.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "talvo-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// The office every input starts from, made once: schema, defaults, the two persons, a roster key.
inline const std::filesystem::path& office_template() {
    static const std::filesystem::path file = [] {
        const auto path = scratch() / "template.db";
        DB db(path);
        db.seed_defaults();
        db.save_person(PersonKind::User, db.next_person_id(PersonKind::User), "1001", "山田花子", "");
        db.save_person(PersonKind::Helper, db.next_person_id(PersonKind::Helper), "2001", "鈴木次郎", "");
        conn_of(db).execute("UPDATE users SET web_id = ?", {std::string(USER_WEB_ID)});
        conn_of(db).execute("UPDATE helpers SET web_id = ?", {std::string(HELPER_WEB_ID)});
        db.commit();
        roster_key(db);
        db.commit();
        db.close();
        return path;
    }();
    return file;
}

// A copy of the template office for one input, replacing the previous input's.
inline std::unique_ptr<DB> fresh_office() {
    const auto file = scratch() / "talvo.db";
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    std::filesystem::copy_file(office_template(), file, std::filesystem::copy_options::overwrite_existing);
    return std::make_unique<DB>(file);
}

}  // namespace talvo::fuzz
