/*
 * Exercises starting, stopping, restarting, enabling, installing and port-probing a service
 * against scripted systemctl and apt-get commands instead of the real ones. The fixture puts those
 * scripts on PATH, drops the remembered systemctl path and shortens the port wait, then undoes
 * this after each test. A test describes a service with Svc, points it at a listening or a
 * just-closed loopback port, and steers the tools through files. It then checks the returned error
 * text, the captured stderr and the log of tool calls, so both the outcome and the exact commands
 * are pinned.
 */
#include "systemd/service_ops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/text.h"
#include "systemd/unit_controller.h"
#include "test_support.h"

namespace systemd {
namespace {

using test_support::FakeTools;

// A guard whose simulations list nothing.
packages::RemovalGuard NoRemovals() {
  return packages::RemovalGuard::Refusing("again", [](const std::vector<std::string>&) {
    return core::Result<std::vector<packages::Removal>>{};
  });
}
using test_support::StderrCapture;

using namespace std::chrono_literals;

// A TCP socket listening on 127.0.0.1 at a port the kernel picked.
class Listener {
 public:
  // sin_port stays 0, which lets bind choose a free port; getsockname then overwrites addr with
  // the real one. Failures abort because a constructor cannot use the ASSERT macros, which return
  // from the function.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  // Resetting fd_ to -1 makes a second call a no-op, so a test may close early and the destructor
  // still runs without closing a reused descriptor.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The return value is read before l is destroyed, so the caller gets a port that was just free and
// has no listener on it any more.
int ClosedPort() {
  Listener l;
  return l.port();
}

// Stand-in systemctl and apt-get on PATH, and port waits shrunk to a few
// quick probes. systemctl's behaviour per unit and verb comes from files
// (.out, .err, .exit); every call of either tool is logged.
class ServiceOps : public ::testing::Test {
 protected:
  // The scripts must be on PATH before the systemctl lookup is reset, or the lookup could settle
  // on the host's real systemctl.
  void SetUp() override {
    fake_.emplace();
    fake_->Script("systemctl", FakeTools::kSystemctl, FakeTools::Calls::kNamedArgs);
    fake_->Script("apt-get",
                  "[ -f \"$D/apt.out\" ] && cat \"$D/apt.out\"\n"
                  "[ -f \"$D/apt.exit\" ] && exit \"$(cat \"$D/apt.exit\")\"\n"
                  "exit 0\n",
                  FakeTools::Calls::kNamedArgs);
    ResetSystemctlLookup();
    saved_limits_ = PortWait();
    // Five probes 10ms apart keep a failing wait to about a second at worst (5 x 210ms), while the
    // expected messages still say 300s: that number comes from shown_seconds, not from measured
    // time.
    PortWait() = {.probes = 5, .pause = 10ms, .connect_timeout = 200ms, .shown_seconds = 300};
  }
  void TearDown() override {
    PortWait() = saved_limits_;
    fake_.reset();  // PATH back first: the lookup below resolves against it
    ResetSystemctlLookup();
  }

  // Port 0 stands for a service without a port, for which the tests expect no wait and no spinner.
  static catalog::Service Svc(int port) {
    catalog::Service s;
    s.Name = "manager-balo-test";
    s.Unit = "manager-balo-test.service";
    s.Port = port;
    return s;
  }

  std::optional<FakeTools> fake_;
  PortWaitLimits saved_limits_;
};

// The listener is bound before Start, so a probe can succeed at once; the log shows a single
// systemctl call.
TEST_F(ServiceOps, StartWaitsForTheBoundPort) {
  Listener l;
  StderrCapture cap;
  ASSERT_TRUE(Start(Svc(l.port()), true));
  EXPECT_EQ(fake_->Log(), "systemctl start --system manager-balo-test.service\n");
  auto shown = cap.Text();
  EXPECT_NE(shown.find("[OK]\033[0m      Starting manager-balo-test, waiting for port " +
                       std::to_string(l.port()) + "\n"),
            std::string::npos)
      << core::Quote(shown);
}

TEST_F(ServiceOps, StartGivesUpOnAPortThatNeverBinds) {
  int port = ClosedPort();
  StderrCapture cap;
  // systemctl succeeds here, so the error can come from the port wait alone.
  auto r = Start(Svc(port), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "service manager-balo-test: port " + std::to_string(port) + " not bound after 300s");
  EXPECT_NE(cap.Text().find("[FAIL]"), std::string::npos);

  // A separate wait must fail with the same text as Start, though its spinner carries a different
  // message.
  auto wait = WaitForPort(Svc(port));
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().text(), r.error().text());
  EXPECT_NE(cap.Text().find("Waiting for manager-balo-test port " + std::to_string(port)),
            std::string::npos);
  EXPECT_EQ(fake_->Log(), "systemctl start --system manager-balo-test.service\n")
      << "WaitForPort runs no systemctl";
}

TEST_F(ServiceOps, StartWithoutPortWaitOrWithoutPortProbesNothing) {
  // With the wait turned off, even a port nobody listens on must not make Start fail.
  int port = ClosedPort();
  StderrCapture cap;
  EXPECT_TRUE(Start(Svc(port), false));
  EXPECT_TRUE(Start(Svc(0), true));
  EXPECT_TRUE(Stop(Svc(0)));
  EXPECT_TRUE(Restart(Svc(0), true));
  EXPECT_TRUE(WaitForPort(Svc(0)));
  EXPECT_EQ(cap.Text(), "") << "no spinner";
}

TEST_F(ServiceOps, StartFailureNamesTheUnit) {
  fake_->Set("manager-balo-test.service.start.err",
             "Failed to start: Unit manager-balo-test.service is masked.\n");
  fake_->Set("manager-balo-test.service.start.exit", "1");
  // The port is open on purpose: the failure must come from systemctl, before any port result
  // could matter. The phrase "unit masked" is drawn from the stderr text and put ahead of the raw
  // output.
  Listener l;
  auto r = Start(Svc(l.port()), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "systemctl start manager-balo-test.service: unit masked\nstderr: Failed to start: Unit "
            "manager-balo-test.service is masked.\n");
}

TEST_F(ServiceOps, StopWaitsForThePortToClose) {
  // The port is already closed, so the wait for closing ends successfully without a real daemon.
  int port = ClosedPort();
  StderrCapture cap;
  ASSERT_TRUE(Stop(Svc(port)));
  EXPECT_NE(cap.Text().find("[OK]\033[0m      Stopping manager-balo-test, waiting for port " +
                            std::to_string(port) + " to close\n"),
            std::string::npos);

  // This listener belongs to the test, and the scripted stop cannot close it, so the wait runs out
  // of probes.
  Listener l;
  auto r = Stop(Svc(l.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "service manager-balo-test: port " + std::to_string(l.port()) +
                                  " still open after 300s");
}

// Restart is a stop followed by a start, not one systemctl restart. The log must end after the
// stop.
TEST_F(ServiceOps, RestartDoesNotStartWhenStopFails) {
  fake_->Set("manager-balo-test.service.stop.exit", "1");
  auto r = Restart(Svc(0), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to stop service manager-balo-test: systemctl stop manager-balo-test.service: "
            "exit status 1");
  EXPECT_EQ(fake_->Log(), "systemctl stop --system manager-balo-test.service\n");
}

TEST_F(ServiceOps, RestartReportsAStartFailure) {
  fake_->Set("manager-balo-test.service.start.exit", "1");
  auto r = Restart(Svc(0), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to start service manager-balo-test: systemctl start "
            "manager-balo-test.service: exit status 1");
  // The stop succeeded before the start failed, so the service is left stopped and both calls are
  // logged in that order.
  EXPECT_EQ(fake_->Log(),
            "systemctl stop --system manager-balo-test.service\n"
            "systemctl start --system manager-balo-test.service\n");
}

TEST_F(ServiceOps, EnableDisableAndIsActivePassTheControllerThrough) {
  auto s = Svc(0);
  // usermode switches the scope argument from --system to --user for every call below.
  s.SysOpts.usermode = true;
  EXPECT_TRUE(Enable(s));
  fake_->Set("manager-balo-test.service.disable.err",
             "Unit file manager-balo-test.service does not exist.\n");
  auto d = Disable(s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "unit does not exist\nstderr: Unit file manager-balo-test.service does not exist.\n");
  fake_->Set("manager-balo-test.service.is-active.out", "active\n");
  EXPECT_EQ(IsActive(s), true);
  EXPECT_EQ(fake_->Log(),
            "systemctl enable --user manager-balo-test.service\n"
            "systemctl disable --user manager-balo-test.service\n"
            "systemctl is-active --user manager-balo-test.service\n");
}

TEST_F(ServiceOps, InstallNeedsAPackage) {
  auto s = Svc(0);
  auto r = Install(s, NoRemovals());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "service manager-balo-test has no package to install");
  // A package object without a name must be refused just like a null pointer, and apt-get must not
  // run in either case.
  s.Package = std::make_shared<packages::Package>();
  EXPECT_EQ(Install(s, NoRemovals()).error().text(),
            "service manager-balo-test has no package to install");
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(fake_->Log(), "");
}

TEST_F(ServiceOps, InstallRunsAptGetAndMarksTheService) {
  auto s = Svc(0);
  s.Package = std::make_shared<packages::Package>(packages::Package{.Name = "manager-balo-test"});
  ASSERT_TRUE(Install(s, NoRemovals()));
  EXPECT_TRUE(s.Installed);
  // Remove=false keeps apt-get from removing other packages to satisfy the install. The two Dpkg
  // options answer configuration file prompts without a terminal: take the default action, else
  // keep the old file.
  EXPECT_EQ(fake_->Log(),
            "apt-get -o APT::Get::Remove=false install -y -o Dpkg::Options::=--force-confdef -o "
            "Dpkg::Options::=--force-confold manager-balo-test\n");

  auto failing = Svc(0);
  // Both services share one package object, so a failed install leaving Installed false shows that
  // the mark sits on the service, not on the package.
  failing.Package = s.Package;
  fake_->Set("apt.out", "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
  fake_->Set("apt.exit", "100");
  auto r = Install(failing, NoRemovals());
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text().starts_with("failed to install service manager-balo-test: exit "
                                   "status 100"))
      << r.error().text();
  EXPECT_FALSE(failing.Installed);
}

TEST_F(ServiceOps, CheckBindPortsIsOneProbe) {
  Listener l;
  EXPECT_TRUE(checkBindPorts(Svc(l.port())));
  int port = ClosedPort();
  // A refused connection comes back as the plain dial error, without the "not bound after" text
  // that a full wait would give.
  auto r = checkBindPorts(Svc(port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

}  // namespace
}  // namespace systemd
