// The schema's look-ups that the repositories take their insert defaults from.
#include <gtest/gtest.h>

#include "db/schema.h"

namespace {

TEST(Schema, FindColumnAndTheValueOfItsDefault) {
  struct Case {
    const char* table;
    const char* column;
    const char* want;
  } cases[] = {{"nodes", "port", "1080"},
               {"nodes", "warp_status", "disconnected"},
               {"users", "status", "active"},
               {"users", "username", ""},
               {"ip_refresh_rules", "enabled", "true"},
               {"install_status", "platform_name", "Quorvel"}};
  for (const auto& c : cases) {
    const db::ColumnDef* col = db::FindColumn(c.table, c.column);
    // A fatal check, because the next line dereferences the pointer; the first column not found
    // therefore ends the whole test, and the cases after it do not run.
    ASSERT_NE(col, nullptr) << c.table << "." << c.column;
    EXPECT_EQ(db::DefaultValue(*col), c.want) << c.table << "." << c.column;
  }
  EXPECT_EQ(db::FindColumn("users", "no_such_column"), nullptr);
  EXPECT_EQ(db::FindColumn("no_such_table", "id"), nullptr);

  // default_value holds SQL literal text: the outer quotes are dropped and a doubled quote becomes
  // one, so 'it''s' yields it's and a bare pair of quotes yields the empty string.
  db::ColumnDef quoted;
  quoted.default_value = "'it''s'";
  EXPECT_EQ(db::DefaultValue(quoted), "it's");
  quoted.default_value = "''";
  EXPECT_EQ(db::DefaultValue(quoted), "");
}

}  // namespace
