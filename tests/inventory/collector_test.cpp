#include "inventory/collector.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"
#include "support/metrics/fake_system_info.h"
#include "support/process/stub_programs.h"

namespace korvan::inventory::collector {
namespace {

using namespace std::chrono_literals;
using korvan::testing::Argv;
using korvan::testing::run_task;
using korvan::testing::StubPrograms;

SoftwarePackage brew(std::string name, std::string version) {
  SoftwarePackage p;
  p.name = std::move(name);
  p.version = std::move(version);
  p.package_manager = "brew";
  return p;
}

SoftwarePackage deb(std::string name, std::string version, std::string arch = "amd64",
                    int64_t size = 0) {
  SoftwarePackage p;
  p.name = std::move(name);
  p.version = std::move(version);
  p.architecture = std::move(arch);
  p.size_bytes = size;
  p.package_manager = "dpkg";
  return p;
}

std::vector<std::string> names(const std::vector<SoftwarePackage>& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) out.push_back(p.name + "/" + p.version + "/" + p.package_manager);
  return out;
}

TEST(InventoryParse, BrewListing) {
  EXPECT_EQ(parse_brew_list("git 2.43.0\nnode 20.10.0 21.4.0\r\nwget\n\n starts-blank 1\nzlib  1.3 \n"),
            (std::vector<SoftwarePackage>{brew("git", "2.43.0"), brew("node", "20.10.0 21.4.0"),
                                          brew("wget", ""), brew("zlib", "1.3")}));
  EXPECT_TRUE(parse_brew_list("").empty());
  EXPECT_TRUE(parse_brew_list("\n\r\n").empty());
}

TEST(InventoryParse, DpkgLines) {
  const std::pair<std::string, std::optional<SoftwarePackage>> cases[] = {
      {"bash\t5.2.15-2+b8\tamd64\t7164\tinstalled", deb("bash", "5.2.15-2+b8", "amd64", 7164 * 1024)},
      {"libc6\t2.36\ti386\t\tinstalled", deb("libc6", "2.36", "i386", 0)},
      {"tzdata\t2024a\tall\t3k\tinstalled\r", deb("tzdata", "2024a", "all", 0)},
      {"huge\t1\tamd64\t99999999999999999999\tinstalled", deb("huge", "1", "amd64", 0)},
      {"gone\t1.0\tamd64\t10\tconfig-files", std::nullopt},
      {"half\t1.0\tamd64\t10\thalf-installed", std::nullopt},
      {"unpacked\t1.0\tamd64\t10\tunpacked", std::nullopt},
      {"short\t1.0\tamd64\t10", std::nullopt},
      {"long\t1.0\tamd64\t10\tinstalled\tx", std::nullopt},
      {"\t1.0\tamd64\t10\tinstalled", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, package] : cases) EXPECT_EQ(dpkg_package(line), package) << line;
}

TEST(InventoryOrder, SortAndDeduplicate) {
  struct Case {
    std::vector<SoftwarePackage> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{brew("zsh", "1"), brew("Zoom", "1"), brew("alpha", "1")},
       {"alpha/1/brew", "Zoom/1/brew", "zsh/1/brew"}},
      // Same name in any case and the same version: the first (Homebrew) stays.
      {{brew("Git", "2.43.0"), deb("git", "2.43.0")}, {"Git/2.43.0/brew"}},
      {{brew("Git", "2.43.0"), deb("git", "2.43")}, {"Git/2.43.0/brew", "git/2.43/dpkg"}},
      // Equal keys keep their order (stable).
      {{brew("b", "2"), brew("B", "1"), brew("a", "1")}, {"a/1/brew", "b/2/brew", "B/1/brew"}},
      // Only the package kept just before is compared.
      {{brew("x", "1"), brew("x", "2"), brew("x", "1")}, {"x/1/brew", "x/2/brew", "x/1/brew"}},
      // One library for two architectures is two packages; the same one twice is one.
      {{deb("libc6", "2.36", "amd64"), deb("libc6", "2.36", "i386"), deb("libc6", "2.36", "i386")},
       {"libc6/2.36/dpkg", "libc6/2.36/dpkg"}},
      // Unicode lower-casing: "Éclair" sorts with "éclair", after every ASCII name.
      {{brew("éclair", "1"), brew("Éclair", "1"), brew("zed", "1")}, {"zed/1/brew", "éclair/1/brew"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto packages = c.in;
    sort_and_deduplicate(packages);
    EXPECT_EQ(names(packages), c.out);
  }
  std::vector<SoftwarePackage> arches = {deb("libc6", "2.36", "i386"), deb("libc6", "2.36", "amd64")};
  sort_and_deduplicate(arches);
  ASSERT_EQ(arches.size(), 2u);
  EXPECT_EQ(arches[0].architecture, "i386");
}

TEST(InventoryOrder, UnicodeLowerCasing) {
  EXPECT_EQ(unicode_lower("ABC-xyz_09"), "abc-xyz_09");
  EXPECT_EQ(unicode_lower("ÀÉÎ ΣΑ Ж"), "àéî σα ж");
  EXPECT_EQ(unicode_lower("a\xff" "B\xc3"), "a\xff" "b\xc3");  // bytes that are not UTF-8 stay
}

// The output, or the failure in chain form after "failed: ".
std::string text_of(const Result<std::string>& r) {
  return r ? *r : fmt::format("failed: {:#}", r.error());
}

class ProgramTest : public ::testing::Test {
 protected:
  Result<std::string> run(std::string program, std::vector<std::string> args = {},
                          std::chrono::seconds timeout = 60s) {
    std::optional<std::string> path = stubs.search_path();
    return run_task(rt, run_command_with_timeout(runner, path, std::move(program), std::move(args), timeout));
  }

  ManualClock clock;
  StubPrograms stubs;
  async::Runtime rt;
  process::SystemRunner runner{clock};
};

TEST_F(ProgramTest, OutcomesOfAProgram) {
  stubs.add("ok", "printf 'out'; printf 'err' >&2");
  stubs.add("fails", "printf 'partial'; exit 3");
  stubs.add("killed", "kill -KILL $$");
  stubs.add("binary", "printf 'a\\377b'");
  stubs.add("noisy", "head -c 20000000 /dev/zero >&2; printf 'fine'");

  EXPECT_EQ(text_of(run("ok", {"a", "b c"})), "out");
  EXPECT_EQ(stubs.calls("ok"), (std::vector<Argv>{{"a", "b c"}}));
  EXPECT_EQ(text_of(run("noisy")), "fine");

  auto fails = run("fails");
  ASSERT_FALSE(fails);
  EXPECT_EQ(fmt::format("{:#}", fails.error()), "fails exited with code 3");
  auto killed = run("killed");
  ASSERT_FALSE(killed);
  EXPECT_EQ(fmt::format("{:#}", killed.error()), "killed exited with code -1");
  auto binary = run("binary");
  ASSERT_FALSE(binary);
  EXPECT_EQ(fmt::format("{:#}", binary.error()), "binary printed output that is not valid UTF-8");
  auto missing = run("missing");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().find<OsError>(), nullptr);
  EXPECT_EQ(missing.error().find<OsError>()->code, ENOENT);
}

TEST_F(ProgramTest, AFloodBeyondTheLimitIsAFailureNotACutList) {
  stubs.add("flood", "head -c " + std::to_string(kMaxProgramOutput + 1) + " /dev/zero");
  auto flood = run("flood");
  ASSERT_FALSE(flood);
  EXPECT_EQ(fmt::format("{:#}", flood.error()),
            "flood printed more than " + std::to_string(kMaxProgramOutput) + " bytes");
}

TEST_F(ProgramTest, AProgramThatHangsIsKilledAtItsTimeOut) {
  stubs.add("hang", "exec sleep 600");
  auto h = async::spawn(rt.executor(), run_command_with_timeout(runner, stubs.search_path(), "hang", {}, 60s));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(60s);
  auto r = run_task(rt, [](async::JoinHandle<Result<std::string>> h) -> async::Task<Result<std::string>> {
    co_return (co_await h.join()).value();
  }(std::move(h)));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "hang timed out after 60s");
}

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    collector = std::make_shared<InventoryCollector>("agent-7", std::make_shared<process::SystemRunner>(clock),
                                                     clock, stubs.search_path());
    auto fake = std::make_shared<metrics::testing::FakeSystem>();
    fake->os_name = "Linux";
    fake->os_version = "12";
    system = fake;
    collector->system_info = [fake] { return metrics::testing::make_fake(fake); };
  }

  Result<SoftwareInventory> collect() { return run_task(rt, collector->collect()); }

  ManualClock clock;
  StubPrograms stubs;
  async::Runtime rt;
  std::shared_ptr<metrics::testing::FakeSystem> system;
  std::shared_ptr<InventoryCollector> collector;
};

TEST_F(CollectorTest, BothSourcesMergedIntoOneAnswer) {
  stubs.add("brew", "printf 'git 2.43.0\\nZoom 5.1\\n'");
  stubs.add("dpkg-query",
            "printf 'git\\t2.43.0\\tamd64\\t100\\tinstalled\\nalpha\\t1\\tall\\t2\\tinstalled\\n"
            "old\\t1\\tamd64\\t2\\tconfig-files\\n'");
  log::Capture cap;
  auto inventory = collect();
  ASSERT_TRUE(inventory) << fmt::format("{:#}", inventory.error());
  EXPECT_EQ(stubs.calls("brew"), (std::vector<Argv>{{"list", "--versions"}}));
  EXPECT_EQ(stubs.calls("dpkg-query"),
            (std::vector<Argv>{{"-W", "--showformat=${Package}\\t${Version}\\t${Architecture}\\t"
                                      "${Installed-Size}\\t${db:Status-Status}\\n"}}));
  auto json = to_json(*inventory);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"agent_id\":\"agent-7\",\"collected_at\":1800000000,\"os_name\":\"Linux\","
            "\"os_version\":\"12\",\"packages\":["
            "{\"name\":\"alpha\",\"version\":\"1\",\"vendor\":\"\",\"install_date\":\"\","
            "\"install_location\":\"\",\"package_manager\":\"dpkg\",\"size_bytes\":2048,"
            "\"architecture\":\"all\"},"
            "{\"name\":\"git\",\"version\":\"2.43.0\",\"vendor\":\"\",\"install_date\":\"\","
            "\"install_location\":\"\",\"package_manager\":\"brew\",\"size_bytes\":0,"
            "\"architecture\":\"\"},"
            "{\"name\":\"Zoom\",\"version\":\"5.1\",\"vendor\":\"\",\"install_date\":\"\","
            "\"install_location\":\"\",\"package_manager\":\"brew\",\"size_bytes\":0,"
            "\"architecture\":\"\"}]}");
  EXPECT_TRUE(cap.contains("INFO", "Collecting software inventory..."));
  EXPECT_TRUE(cap.contains("INFO", "Inventory collection complete: 3 packages in 0ns"));
}

TEST_F(CollectorTest, NoSourcesIsASuccessWithNoPackages) {
  system->os_name = std::nullopt;
  system->os_version = std::nullopt;
  auto inventory = collect();
  ASSERT_TRUE(inventory);
  EXPECT_EQ(*to_json(*inventory),
            "{\"agent_id\":\"agent-7\",\"collected_at\":1800000000,\"os_name\":\"unknown\","
            "\"os_version\":\"unknown\",\"packages\":[]}");
}

// Each source absorbs its own failure: a Homebrew that hangs is cut off at 60 s and a dpkg-query
// that garbles its output leaves only its packages out.
TEST_F(CollectorTest, AFailingSourceOnlyLeavesItsPackagesOut) {
  stubs.add("brew", "exec sleep 600");
  stubs.add("dpkg-query", "printf 'bash\\t5\\tamd64\\t1\\tinstalled\\n'");
  auto h = async::spawn(rt.executor(), collector->collect());
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(60s);
  auto inventory = run_task(rt, [](async::JoinHandle<Result<SoftwareInventory>> h)
                                    -> async::Task<Result<SoftwareInventory>> {
    co_return (co_await h.join()).value();
  }(std::move(h)));
  ASSERT_TRUE(inventory);
  EXPECT_EQ(names(inventory->packages), (std::vector<std::string>{"bash/5/dpkg"}));
  EXPECT_EQ(inventory->collected_at, 1'800'000'060);

  stubs.add("brew", "printf 'git 1\\n'");
  stubs.add("dpkg-query", "printf 'bash\\t5\\377\\tamd64\\t1\\tinstalled\\n'");
  inventory = collect();
  ASSERT_TRUE(inventory);
  EXPECT_EQ(names(inventory->packages), (std::vector<std::string>{"git/1/brew"}));

  stubs.add("dpkg-query", "printf 'bash\\t5\\tamd64\\t1\\tinstalled\\n'; exit 2");
  inventory = collect();
  ASSERT_TRUE(inventory);
  EXPECT_EQ(names(inventory->packages), (std::vector<std::string>{"git/1/brew"}));
}

}  // namespace
}  // namespace korvan::inventory::collector

namespace korvan::inventory::collector {
namespace {

// The listing format against this machine's own dpkg (it only reads its database): every
// package it calls installed is listed, with a size in bytes.
TEST(DpkgOnThisMachine, TheFormatIsUnderstood) {
  if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "no dpkg here";
  async::Runtime rt;
  InventoryCollector collector("agent", std::make_shared<process::SystemRunner>(), real_clock(),
                               std::string("/usr/bin:/bin"));
  auto packages = run_task(rt, collector.collect_dpkg(), std::chrono::seconds(60));
  ASSERT_FALSE(packages.empty());
  bool dpkg_itself = false;
  for (const auto& p : packages) {
    EXPECT_EQ(p.package_manager, "dpkg");
    EXPECT_FALSE(p.name.empty());
    EXPECT_FALSE(p.architecture.empty()) << p.name;
    EXPECT_EQ(p.size_bytes % 1024, 0) << p.name;
    if (p.name == "dpkg") dpkg_itself = p.size_bytes > 0 && !p.version.empty();
  }
  EXPECT_TRUE(dpkg_itself);
}

}  // namespace
}  // namespace korvan::inventory::collector
