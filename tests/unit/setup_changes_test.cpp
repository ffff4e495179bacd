/*
 * Checks the message a search setup gives when a signal interrupts it, and the cleanup done while
 * building that message. The run records its steps through Begin, Done, UserCreating and
 * UserCreated, and Interrupted turns that record into text, removing a user this run created. The
 * order of the calls decides the wording, since an unfinished step counts as a possible change. A
 * scripted user tool stands in for the real one and logs its calls.
 */
#include "search/setup_changes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "search/es_node_files.h"
#include "test_support.h"

namespace search {
namespace {

TEST(SetupChanges, InterruptReportSaysWhatWasUndoneAndWhatStays) {
  test_support::FakeTools tools;
  EsNodePaths saved = NodePaths();
  // NodePaths returns shared mutable state, so the old value is kept and put back at the end for
  // later tests.
  NodePaths().usersTool = tools.File("bin/elasticsearch-users");
  // The script prints the file "out" if present and exits with the number in "exit", or 0 without
  // it.
  tools.Script(
      "elasticsearch-users",
      "[ -f \"$D/out\" ] && cat \"$D/out\"\nexit \"$(cat \"$D/exit\" 2>/dev/null || echo 0)\"",
      test_support::FakeTools::Calls::kNamedWords);
  const std::string tool = NodePaths().usersTool;
  const std::string rerun = "Run 'oxa_ctl setup-search' again to finish.";

  SetupChanges asked;  // still at the questions
  EXPECT_EQ(asked.Interrupted(SIGINT, "oxa_ctl setup-search"),
            "Received interrupt, setup-search stopped. Nothing was changed.");

  SetupChanges installing;  // apt-get stopped mid-way has changed something
  installing.Begin("installing Elasticsearch");
  EXPECT_EQ(installing.Interrupted(SIGTERM, "oxa_ctl setup-search --prepare-db"),
            "Received terminated, setup-search stopped while installing Elasticsearch. Run "
            "'oxa_ctl setup-search --prepare-db' again to finish.");

  SetupChanges waiting;
  waiting.Begin("editing a.yml");
  waiting.Done("a.yml edited");
  waiting.Begin("editing b.options");
  // Done without text closes the step but adds nothing to "Left changed", so b.options is missing
  // from the expected report.
  waiting.Done();  // nothing to change there
  waiting.UserCreating();
  waiting.UserCreated(true);
  waiting.Begin("waiting for Elasticsearch to become ready");
  EXPECT_EQ(waiting.Interrupted(SIGHUP, "oxa_ctl setup-search"),
            "Received hangup, setup-search stopped while waiting for Elasticsearch to become "
            "ready. Removed the Elasticsearch user \"oxa\" this run had created. Left changed: "
            "a.yml edited. " +
                rerun);
  // The log puts each argument in angle brackets, which proves that the name was passed as a word
  // of its own.
  EXPECT_EQ(tools.Log(), "elasticsearch-users <userdel> <oxa>\n");

  tools.Set("out", "ERROR: cannot write users file\n");
  tools.Set("exit", "74");
  // Interrupting the same object again repeats the removal, this time failing with status 74; the
  // report must then hand the user the manual command.
  EXPECT_EQ(waiting.Interrupted(SIGINT, "oxa_ctl setup-search"),
            "Received interrupt, setup-search stopped while waiting for Elasticsearch to become "
            "ready. Could not remove the Elasticsearch user \"oxa\" this run had created "
            "(elasticsearch-users userdel failed: exit status 74: ERROR: cannot write users "
            "file\n): remove it with '" +
                tool + " userdel oxa'. Left changed: a.yml edited. " + rerun);

  // A useradd the signal stopped: whether it wrote the user is not known.
  SetupChanges creating;
  creating.UserCreating();
  // Emptying the log makes the check below prove that no tool ran: a user of uncertain origin is
  // reported, not removed.
  tools.Set("log", "");
  EXPECT_EQ(creating.Interrupted(SIGINT, "oxa_ctl setup-search"),
            "Received interrupt, setup-search stopped. The Elasticsearch user \"oxa\" may have "
            "been created: see '" +
                tool +
                " list' and remove it with 'userdel oxa' if no other "
                "platform host uses it. " +
                rerun);
  EXPECT_EQ(tools.Log(), "");

  // One that existed before is never removed.
  SetupChanges existing;
  existing.UserCreating();
  existing.UserCreated(false);
  EXPECT_EQ(existing.Interrupted(SIGINT, "oxa_ctl setup-search"),
            "Received interrupt, setup-search stopped. Nothing was changed.");
  EXPECT_EQ(tools.Log(), "");
  NodePaths() = saved;
}

}  // namespace
}  // namespace search
