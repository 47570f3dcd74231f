#include "screen/session_host.h"

#include <gtest/gtest.h>

#include "layout/system.h"
#include "support/fs/temp_dir.h"
#include "support/privilege/as_user.h"

namespace korvan::screen::session_host {
namespace {

using layout::Layout;

TEST(Placement, TheServiceAccountHasNoDesktop) {
  const SessionPlacement service{SessionPlacement::Service, 0};
  const SessionPlacement desktop{SessionPlacement::Interactive, 0};
  struct Case {
    std::string_view user;
    Layout layout;
    SessionPlacement expected;
  };
  for (const auto& c : std::vector<Case>{
           {"_korvan", Layout(Layout::Current), service},
           {"_KORVAN", Layout(Layout::Current), service},  // compared lower-cased
           {"_quillmar", Layout(Layout::Current), desktop},
           {"_quillmar", Layout(Layout::Legacy), service},
           {"_korvan", Layout(Layout::Legacy), desktop},
           {"korvan", Layout(Layout::Current), desktop},
           {"Unknown", Layout(Layout::Current), desktop},
           {"root", Layout(Layout::Current), desktop},
       }) {
    EXPECT_EQ(placement_for(c.user, c.layout), c.expected) << c.user;
  }
  EXPECT_EQ(service.text(), "Session 0 (service; no desktop access)");
  EXPECT_EQ(desktop.text(), "interactive session 0");
}

TEST(Placement, ReadsTheUserThisProcessRunsAs) {
  EXPECT_EQ(placement(), (SessionPlacement{SessionPlacement::Interactive, 0}));  // root
  korvan::testing::TempDir tmp;
  layout::testing::ScopedSystem system(tmp.path(), "nobody");
  EXPECT_EQ(placement(), (SessionPlacement{SessionPlacement::Interactive, 0}));
  EXPECT_EQ(korvan::testing::run_as_user("nobody", [] { return placement().text(); }),
            "Session 0 (service; no desktop access)");
}

}  // namespace
}  // namespace korvan::screen::session_host
