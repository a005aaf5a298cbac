// Changes to the service type master.
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/store/service_types.h"
#include "talvo/support/errors.h"
#include "test_support.h"

namespace talvo::testing {
namespace {

class ServiceTypes : public DbTest {
protected:
    // Joins each row as name/category in id order, so one comparison covers both the content and
    // the number of rows.
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        for (const auto& r : conn_of(*db).query("SELECT name, category FROM service_types ORDER BY id"))
            out.push_back(r.text("name") + "/" + r.text("category"));
        return out;
    }
};

TEST_F(ServiceTypes, AddChangeAndDeleteWithTheSamePairRefused) {
    // Emptying the table first means the pairs and the lowest and highest id below belong to rows
    // this test adds.
    conn_of(*db).execute("DELETE FROM service_types");
    db->commit();
    // The result tells an added row (true) from a changed one (false).
    EXPECT_TRUE(save_service_type(*db, std::nullopt, "身体", MODE_KOUREI));
    EXPECT_TRUE(save_service_type(*db, std::nullopt, "身体", MODE_SHOUGAI));  // other category: allowed
    EXPECT_THROW(save_service_type(*db, std::nullopt, "身体", MODE_KOUREI), InvalidValueError);
    // The refused save added nothing, so two rows exist: the lower id is the MODE_KOUREI one, the
    // higher the MODE_SHOUGAI one.
    const auto first = conn_of(*db).scalar("SELECT MIN(id) FROM service_types").integer();
    const auto second = conn_of(*db).scalar("SELECT MAX(id) FROM service_types").integer();
    // A row saved unchanged is not a duplicate of itself; taking another row's pair is.
    EXPECT_FALSE(save_service_type(*db, first, "身体", MODE_KOUREI));
    EXPECT_THROW(save_service_type(*db, second, "身体", MODE_KOUREI), InvalidValueError);
    EXPECT_FALSE(save_service_type(*db, second, "家事", MODE_SHOUGAI));
    delete_service_type(*db, first);
    EXPECT_EQ(stored(), std::vector<std::string>{"家事/障がい者福祉"});
    // Neither the refused saves nor the delete may leave a transaction open.
    EXPECT_FALSE(conn_of(*db).in_transaction());
}

}  // namespace
}  // namespace talvo::testing
