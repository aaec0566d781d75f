/*
 * Checks, with one table of bodies, that a file drop event is recognised only by its exact type
 * and kind markers, wherever they stand in the text.
 */
#include "spool/file_drop_event.h"

#include <gtest/gtest.h>

namespace {

TEST(FileDropEvent, NeedsBothExactMarkersInAnyOrder) {
  struct Case {
    const char* name;
    const char* body;
    bool commune;
    bool signoff;
  };
  // The closing quote belongs to the marker, which is why `file_drops` does not match although it
  // begins with `file_drop`. The row with both kinds answers true to either question.
  const Case cases[] = {
      {"commune event", R"(<event type="file_drop" kind="commune">hi</event>)", true, false},
      {"signoff event", R"(type="file_drop" kind="signoff")", false, true},
      {"kind before type", R"(kind="commune" ... type="file_drop")", true, false},
      {"both kinds", R"(type="file_drop" kind="signoff" kind="commune")", true, true},
      {"type marker only", R"(type="file_drop")", false, false},
      {"kind marker only", R"(kind="commune")", false, false},
      {"single quotes", R"(type='file_drop' kind="commune")", false, false},
      {"capitals", R"(TYPE="FILE_DROP" kind="commune")", false, false},
      {"longer type value", R"(type="file_drops" kind="commune")", false, false},
      {"kind in capitals", R"(type="file_drop" kind="Commune")", false, false},
      {"empty body", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spool::is_file_drop_event(c.body, "commune"), c.commune);
    EXPECT_EQ(spool::is_file_drop_event(c.body, "signoff"), c.signoff);
  }
}

}  // namespace
