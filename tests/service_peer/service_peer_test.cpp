#include "service_peer/service_peer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "layout/layout.h"
#include "layout/system.h"
#include "support/fs/temp_dir.h"

namespace korvan::service_peer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAbsentAccount = "_korvan_test_no_such_account";

struct Account {
  uid_t uid;
  gid_t gid;
};

Account account(const char* name) {
  struct passwd* pw = getpwnam(name);
  if (pw == nullptr) throw std::runtime_error(std::string("no account ") + name);
  return {pw->pw_uid, pw->pw_gid};
}

// In a forked child: become `who` for good. Returns false when that fails.
bool drop_to(Account who) {
  return setgroups(0, nullptr) == 0 && setgid(who.gid) == 0 && setuid(who.uid) == 0 && geteuid() == who.uid;
}

using korvan::testing::TempDir;

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A child process that listens on a Unix socket as the given user (the kernel records the
// listener's credentials at listen time) until the test is done with it.
class PeerServer {
 public:
  PeerServer(const fs::path& path, std::optional<Account> as) {
    int ready[2];
    int done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = address_of(path);
      char status = 'R';
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) status = 'B';
      if (status == 'R' && as && !drop_to(*as)) status = 'D';
      if (status == 'R' && listen(fd, 4) != 0) status = 'L';
      (void)!write(ready[1], &status, 1);
      char c;
      while (read(done[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char status = 0;
    (void)!read(ready[0], &status, 1);
    close(ready[0]);
    if (status != 'R') throw std::runtime_error(std::string("peer server failed: ") + status);
  }
  ~PeerServer() {
    close(done_);
    int st = 0;
    waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

int connect_to(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

// What the check answered, reduced to a comparable value.
enum class Outcome { Accepted, Refused, OtherError, ChildFailed };

Outcome outcome_of(const Status& s) {
  if (s) return Outcome::Accepted;
  return is_refusal(s.error()) ? Outcome::Refused : Outcome::OtherError;
}

// Runs the check on `fd` as `as` (this process's user when nullopt), in a child for a user.
Outcome check_as(int fd, std::optional<Account> as, const char* service_account) {
  if (!as) return outcome_of(socket_is_the_service(fd, service_account));
  int out[2];
  if (pipe(out) != 0) return Outcome::ChildFailed;
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    char code = 'F';
    if (drop_to(*as)) code = static_cast<char>('0' + static_cast<int>(outcome_of(socket_is_the_service(fd, service_account))));
    (void)!write(out[1], &code, 1);
    _exit(0);
  }
  close(out[1]);
  char code = 'F';
  (void)!read(out[0], &code, 1);
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (code < '0' || code > '3') return Outcome::ChildFailed;
  return static_cast<Outcome>(code - '0');
}

struct PeerCase {
  const char* name;
  const char* client;  // nullptr: the test process itself (root)
  const char* server;  // nullptr: root
  const char* service_account;
  Outcome want;
};

class PeerCheck : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerCheck, OverARealUnixSocket) {
  ASSERT_EQ(geteuid(), 0u) << "the peer check tests switch users and must run as root";
  const PeerCase& c = GetParam();
  TempDir dir;
  fs::path path = dir.path() / "s.sock";
  std::optional<Account> server_as;
  if (c.server) server_as = account(c.server);
  std::optional<Account> client_as;
  if (c.client) client_as = account(c.client);

  PeerServer server(path, server_as);
  int fd = connect_to(path);
  EXPECT_EQ(check_as(fd, client_as, c.service_account), c.want);
  // The check neither sends nor reads: nothing arrives at the server.
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerCheck,
    ::testing::Values(
        // Root is accepted whatever the account.
        PeerCase{"root_peer_account_absent", nullptr, nullptr, kAbsentAccount, Outcome::Accepted},
        PeerCase{"root_peer_account_present", "nobody", nullptr, "daemon", Outcome::Accepted},
        // The service account is accepted when it exists.
        PeerCase{"service_account_peer", nullptr, "nobody", "nobody", Outcome::Accepted},
        PeerCase{"service_account_peer_user_client", "daemon", "daemon", "daemon", Outcome::Accepted},
        // Without the account, the client's own user is accepted and others are not.
        PeerCase{"no_account_same_user", "nobody", "nobody", kAbsentAccount, Outcome::Accepted},
        PeerCase{"no_account_other_user", "daemon", "nobody", kAbsentAccount, Outcome::Refused},
        PeerCase{"no_account_user_peer_root_client", nullptr, "nobody", kAbsentAccount, Outcome::Refused},
        // With the account present, the client's own user is not enough.
        PeerCase{"account_present_same_user", "nobody", "nobody", "daemon", Outcome::Refused},
        PeerCase{"account_present_other_user", nullptr, "daemon", "nobody", Outcome::Refused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerCheckLayout, UsesTheLayoutsServiceAccount) {
  TempDir dir;
  fs::path path = dir.path() / "s.sock";
  PeerServer server(path, account("nobody"));
  int fd = connect_to(path);
  {
    layout::testing::ScopedSystem system(dir.path(), "nobody");
    EXPECT_EQ(outcome_of(socket_is_the_service(fd)), Outcome::Accepted);
  }
  {
    layout::testing::ScopedSystem system(dir.path(), "daemon");
    EXPECT_EQ(outcome_of(socket_is_the_service(fd)), Outcome::Refused);
  }
  close(fd);
}

TEST(PeerCheckErrors, RefusalIsTheWholeMessage) {
  TempDir dir;
  fs::path path = dir.path() / "s.sock";
  PeerServer server(path, account("nobody"));
  int fd = connect_to(path);
  auto s = socket_is_the_service(fd, kAbsentAccount);
  close(fd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(),
            "Something other than the Korvan service is answering on this computer, so nothing was sent to it.");
  EXPECT_EQ(kRefusal.size(), 97u);
}

TEST(PeerCheckErrors, NoPeerIsNotARefusal) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto not_a_socket = socket_is_the_service(pipe_fds[0], kAbsentAccount);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  ASSERT_FALSE(not_a_socket);
  EXPECT_EQ(not_a_socket.error().full(),
            "could not tell who is answering: Socket operation on non-socket (os error 88)");
  EXPECT_FALSE(is_refusal(not_a_socket.error()));

  // A socket that was never connected has no peer; the kernel's placeholder credentials
  // (the overflow uid, which is nobody's) must not be taken for a user.
  int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
  auto s = socket_is_the_service(unconnected, "nobody");
  close(unconnected);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "could not tell who is answering: Transport endpoint is not connected (os error 107)");
}

TEST(IsRefusal, LooksThroughContextButWantsTheWholeLink) {
  Error wrapped = Error(std::string(kRefusal)).context("asking the service for its status").context("host status");
  EXPECT_TRUE(is_refusal(wrapped));
  EXPECT_TRUE(is_refusal(Error(std::string(kRefusal))));

  EXPECT_FALSE(is_refusal(Error(std::string(kRefusal) + " Try again.")));
  EXPECT_FALSE(is_refusal(Error(std::string(kRefusal.substr(0, 96)))));
  EXPECT_FALSE(is_refusal(Error("prefix: " + std::string(kRefusal))));
  EXPECT_FALSE(is_refusal(Error("could not look up the _korvan account: Input/output error (os error 5)")));
}

}  // namespace
}  // namespace korvan::service_peer
