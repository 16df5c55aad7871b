// The audit record's "ended" for the two ends an operator cannot tell from the client's side:
// a receiver that drains on SIGTERM writes "receiver stopping" for the tunnels it cut, and one
// that could not reach its client for the outage limit writes "client unreachable".
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "support/eventually.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/tunnel_stack.h"

namespace farrowlink::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const StackTunnel kDatabase{"db.farrowlink.test", 5432, "tcp", "Database"};

class ReceiverAuditEnded : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesReady()) GTEST_SKIP() << NamespacesUnavailableReason();
    stack_ = std::make_unique<TunnelStack>(
        TunnelStackOptions{.tunnels = {kDatabase},
                           .receiver_env = {{"FARROWLINK_RECEIVER_AUDIT_LOG", audit_path_},
                                            {"FARROWLINK_RECEIVER_OUTAGE_SECONDS", "20"}}});
    stack_->StartService();
    profile_ = stack_->AddProfileAndLogIn();
    ASSERT_FALSE(profile_.empty());
    db_ = stack_->Connect(profile_, kDatabase);
    ASSERT_FALSE(db_.empty());
  }
  void TearDown() override {
    if (HasFailure() && stack_) std::cerr << "receiver output:\n" << stack_->ReceiverOutput();
    stack_.reset();
  }

  // The audit records written so far, one per line.
  std::vector<Json> Records() const {
    std::ifstream file(audit_path_);
    std::vector<Json> records;
    for (std::string line; std::getline(file, line);) records.push_back(Json::parse(line, nullptr, false));
    return records;
  }
  std::string AuditText() const {
    std::ifstream file(audit_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  TempDir dir_;
  std::string audit_path_ = dir_.path() + "/audit.jsonl";
  std::unique_ptr<TunnelStack> stack_;
  std::string profile_;
  std::string db_;
};

TEST_F(ReceiverAuditEnded, ADrainingReceiverWritesReceiverStoppingForTheTunnelsItCut) {
  LocalConnection first(db_, kDatabase.listen_port);
  LocalConnection second(db_, kDatabase.listen_port);
  ASSERT_EQ(first.Exchange("one"), "one");
  ASSERT_EQ(second.Exchange("two"), "two");

  stack_->receiver().Signal(SIGTERM);
  EXPECT_EQ(stack_->receiver().process().WaitForExit(20s), 0) << stack_->ReceiverOutput();
  // The writer thread has finished with the file once the process is gone.
  const std::vector<Json> records = Records();
  ASSERT_EQ(records.size(), 2u) << AuditText();
  for (const Json& record : records) {
    EXPECT_EQ(record.value("ended", ""), "receiver stopping") << record;
    EXPECT_EQ(record.value("tunnel", ""), "db.farrowlink.test:5432") << record;
    EXPECT_EQ(record.value("bytes_to_target", -1), 3) << record;
  }
}

// The path to the client goes down and stays down past the receiver's outage limit (20 s
// here): the receiver ends the tunnel, says why in its log, and its record says "client
// unreachable". The client service's own limit is the default, far longer.
TEST_F(ReceiverAuditEnded, ATunnelWhoseClientStaysUnreachableEndsAsClientUnreachable) {
  LocalConnection program(db_, kDatabase.listen_port);
  ASSERT_EQ(program.Exchange("SELECT 1;"), "SELECT 1;");
  ASSERT_EQ(stack_->ReceiverConnections(), 1);

  PathOutage outage(stack_->receiver().port());
  ASSERT_TRUE(outage.active()) << "no outage could be made";
  const bool ended = Eventually([&] { return !Records().empty(); }, 90s);
  ASSERT_TRUE(ended) << "no audit record 90 s into an outage with a limit of 20 s";
  const std::vector<Json> records = Records();
  ASSERT_EQ(records.size(), 1u) << AuditText();
  EXPECT_EQ(records[0].value("ended", ""), "client unreachable") << records[0];
  EXPECT_EQ(records[0].value("bytes_from_target", -1), 9) << records[0];
  EXPECT_TRUE(stack_->receiver().process().WaitForOutput("a tunnel's peer was unreachable")) << stack_->ReceiverOutput();
  EXPECT_TRUE(stack_->receiver().process().WaitForOutput("20s")) << stack_->ReceiverOutput();
}

}  // namespace
}  // namespace farrowlink::testing
