// The library's calling contract: each breach is reported through juq_bug_at exactly once and a
// correct sequence is not reported at all; new messages carry the poison pattern; requests
// without an answer complete with the time-out code; an empty response completes without one.
#include <gtest/gtest.h>
#include <juq_contract.h>
#include <juq_harness.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using juq_harness::Client;
using juq_harness::ClusterMap;
using juq_harness::Code;
using juq_harness::Event;
using juq_harness::ScopedEnv;
using juq_harness::Server;

// `client_job_limit`: JUQ_JOB_LIMIT_MS of the client's process only (null: the default), so that
// a short bound meets nothing but the client's own loop work.
struct Cluster {
  ClusterMap map;
  Server server;
  Client client;
  bool Open(const char* client_job_limit = nullptr) {
    if (!server.Start()) return false;
    map.Servers("c1", {server.port()});
    std::unique_ptr<ScopedEnv> env;
    if (client_job_limit != nullptr) env = std::make_unique<ScopedEnv>(JUQ_JOB_LIMIT_ENV, client_job_limit);
    return client.Open("c1") == 0;  // the limit is read when the process starts
  }
};

// Completion callback of requests the tests submit themselves.
void RaiseOnDone(juq_msg* m) {
  if (m->response != nullptr) juq_msg_io_sched(m->response);
  static_cast<Event*>(m->private1)->Raise();
}

// Completion callback that blocks its loop thread for a second before it raises the event.
void RaiseOnDoneASecondLate(juq_msg* m) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the breach itself
  RaiseOnDone(m);
}

// Waits until no loop work of the client's process is in progress: a section starts only then,
// so a report that loop work makes when it ends has been made.
void AwaitLoopWork(Client& c) {
  juq_move_to_coroutine(c.proc());
  juq_move_from_coroutine();
}

class ContractTest : public juq_contract::Test {};

TEST_F(ContractTest, EachBreachIsReportedExactlyOnce) {
  struct Case {
    const char* name;
    const char* env_limit;  // JUQ_JOB_LIMIT_MS of the client's process, or null
    std::function<void(Cluster&)> provoke;
  };
  const Case cases[] = {
      {"allocation outside a section", nullptr,
       [](Cluster& c) {
         juq_msg* msg = mds_client_alloc_msg(c.client.client(), 576, 64);
         ASSERT_NE(msg, nullptr);
         c.client.Release(msg);
       }},
      {"free outside a section", nullptr,
       [](Cluster& c) {
         juq_msg* msg = c.client.Alloc(576, 64);
         juq_free_msg(msg);
       }},
      {"submit from a program thread", nullptr,
       [](Cluster& c) {
         juq_msg* msg = c.client.Alloc(576, 64);
         Event done;
         msg->private1 = &done;
         msg->done = &RaiseOnDone;
         mds_submit(c.client.client(), msg);
         ASSERT_TRUE(done.Wait());
         EXPECT_EQ(Code(msg), 0u);
         c.client.Release(msg);
       }},
      {"finalise from a program thread", nullptr,
       [](Cluster& c) {
         mds_client_fini(c.client.client());
         c.client.MarkFinalized();
       }},
      {"a job blocking 1 s under a bound of 100 ms", "100",
       [](Cluster& c) {
         Event ran;
         juq_call_in_job(
             c.client.proc(),
             [](void* ev) {
               std::this_thread::sleep_for(std::chrono::seconds(1));  // the breach itself
               static_cast<Event*>(ev)->Raise();
             },
             &ran);
         ASSERT_TRUE(ran.Wait());
         AwaitLoopWork(c.client);
       }},
      {"a completion blocking 1 s under a bound of 100 ms", "100",
       [](Cluster& c) {
         juq_msg* msg = c.client.Alloc(576, 64);
         Event done;
         msg->private1 = &done;
         juq_call_in_job2(
             c.client.proc(),
             [](void* client, void* m) {
               static_cast<juq_msg*>(m)->done = &RaiseOnDoneASecondLate;
               mds_submit(static_cast<mds_client*>(client), static_cast<juq_msg*>(m));
             },
             c.client.client(), msg);
         ASSERT_TRUE(done.Wait());
         AwaitLoopWork(c.client);
         EXPECT_EQ(Code(msg), 0u);
         c.client.Release(msg);
       }},
      {"a message freed twice", nullptr,
       [](Cluster& c) {
         juq_msg* msg = c.client.Alloc(576, 64);
         c.client.Release(msg);
         c.client.Release(msg);
       }},
      {"a message used after its free", nullptr,
       [](Cluster& c) {
         juq_msg* msg = c.client.Alloc(576, 64);
         c.client.Release(msg);
         EXPECT_NE(juq_msg_head(msg), nullptr);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      Cluster c;
      ASSERT_TRUE(c.Open(tc.env_limit));
      ASSERT_TRUE(TakeReports().empty());
      tc.provoke(c);
      EXPECT_EQ(TakeReports().size(), 1u) << juq_contract::Describe(Reports());
    }
    EXPECT_TRUE(TakeReports().empty()) << "clean-up reported" << juq_contract::Describe(Reports());
  }
}

TEST_F(ContractTest, TheBindingsSequenceIsNotReported) {
  Cluster c;
  ASSERT_TRUE(c.Open());
  for (int i = 0; i < 20; ++i) {
    juq_msg* msg = c.client.Alloc(576, 64 + static_cast<uint32_t>(i));  // section
    ASSERT_EQ(c.client.Call(msg), 0u);                                   // job, then completion
    c.client.Release(msg);                                               // section
  }
  c.client.Close();  // finalisation and free as jobs
  EXPECT_TRUE(Reports().empty());
}

// Also once the blocks of freed messages have left the quarantine and serve new messages.
TEST_F(ContractTest, NewMessagesHoldThePoisonPattern) {
  Cluster c;
  ASSERT_TRUE(c.Open());
  for (int round = 0; round < 2; ++round) {
    juq_msg* req = c.client.Alloc(576, 200);
    juq_msg* out = juq_rpc_alloc_output_msg(100);
    for (juq_msg* msg : {req, out}) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(juq_msg_head(msg));
      const uint32_t len = juq_msg_head(msg)->len;
      uint32_t chunk = 0;
      EXPECT_EQ(msg->get_chunk(msg, 0, &chunk), bytes) << "round " << round;
      EXPECT_EQ(chunk, len) << "round " << round;
      for (uint32_t i = JUQ_RPC_HDR_SIZE; i < len; ++i) ASSERT_EQ(bytes[i], JUQ_MSG_POISON) << "byte " << i;
    }
    EXPECT_EQ(juq_msg_head(req)->type, 576u);
    EXPECT_NE(juq_msg_head(req)->xid.val, 0u);
    EXPECT_EQ(out->rpc, nullptr);
    EXPECT_EQ(out->done, nullptr);
    c.client.Release(req);
    c.client.Release(out);
    // More frees of messages of these sizes and others than the quarantine keeps.
    juq_move_to_coroutine(c.client.proc());
    for (uint32_t i = 0; i < 6000; ++i) juq_free_msg(juq_rpc_alloc_output_msg(JUQ_RPC_HDR_SIZE + i % 400));
    juq_move_from_coroutine();
  }
}

TEST_F(ContractTest, ARequestWithoutAnAnswerCompletesWithTheTimeOutCode) {
  // The environment gives new clients their default; the setter changes one client's.
  ScopedEnv timeout(JUQ_MDS_RESPONSE_TIMEOUT_ENV, "150");
  Cluster c;
  ASSERT_TRUE(c.Open());
  EXPECT_EQ(c.client.client()->rpc->params.response_timeout, 150u);
  juq_msg* held = c.client.Alloc(juq_harness::kTypeHold, 64);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.client.Call(held), 12u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(held->response, nullptr);
  c.client.Release(held);

  // The connection stays usable.
  juq_msg* echo = c.client.Alloc(576, 64);
  EXPECT_EQ(c.client.Call(echo), 0u);
  c.client.Release(echo);

  mds_client_set_response_timeout(c.client.client(), 0);
  EXPECT_EQ(c.client.client()->rpc->params.response_timeout, 150u);
  unsetenv(JUQ_MDS_RESPONSE_TIMEOUT_ENV);
  mds_client_set_response_timeout(c.client.client(), 0);
  EXPECT_EQ(c.client.client()->rpc->params.response_timeout, JUQ_MDS_DEFAULT_RESPONSE_TIMEOUT_MS);
  mds_client_set_response_timeout(c.client.client(), 40);
  EXPECT_EQ(c.client.client()->rpc->params.response_timeout, 40u);
  EXPECT_STREQ(juq_strerror(12), "request timed out");
}

TEST_F(ContractTest, AnEmptyResponseCompletesTheRequestWithoutOne) {
  Cluster c;
  ASSERT_TRUE(c.Open());
  juq_msg* msg = c.client.Alloc(juq_harness::kTypeEmpty, 64);
  EXPECT_EQ(c.client.Call(msg), 0u);
  EXPECT_EQ(msg->error, 0u);
  EXPECT_EQ(msg->response, nullptr);
  EXPECT_NE(msg->rpc, nullptr);  // it travelled
  c.client.Release(msg);
}

}  // namespace
