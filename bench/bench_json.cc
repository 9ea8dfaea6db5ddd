// The JSON form of control messages: reading and printing three typical
// messages, beside a bare RapidJSON parse of the same bytes and a bare
// RapidJSON writer of the same document (the floor of any route), and beside
// protobuf's converter behind a well-formedness check (the route before).
//
//   BM_Read/<msg>          JsonStringToMessage
//   BM_Print/<msg>         MessageToJsonString
//   BM_BareParse/<msg>     rapidjson::Document::Parse of the text
//   BM_BareWrite/<msg>     rapidjson::Writer of that document
//   BM_ConverterRead/<msg>, BM_ConverterPrint/<msg>   the route before
// <msg>: 0 a version request, 1 a heartbeat with 2 mounts, 2 a 21 KB
// metrics reply.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/json.h"
#include "proto/base.h"
#include "tests/support/json_oracle/json_oracle.h"

namespace {

using mirafs::proto::UDSMessage;

// The smallest case: only the message type is set.
UDSMessage VersionRequest() {
  UDSMessage m;
  m.set_message_type(mirafs::proto::GETVERSIONREQ);
  return m;
}

// All values are fixed, so the printed text is the same on every run. The two mounts each carry
// one env map entry and a nested message list.
UDSMessage Heartbeat() {
  UDSMessage m;
  m.set_message_type(mirafs::proto::MOUNTKEEPERHEARTBEATREQ);
  auto* hb = m.mutable_mountkeeper_heartbeat_req();
  hb->set_instance_name("mirafs-obx-1a2b3c");
  hb->set_is_exist_mountpoint(true);
  hb->set_pid(48213);
  hb->set_process_name("mirafs_mountkeeper");
  hb->set_daemon_state(mirafs::proto::kRunning);
  hb->set_generation(1734080000123456ull);
  for (int i = 0; i < 2; ++i) {
    auto* mount = hb->add_mount_info();
    mount->set_instance_name("mirafs-obx-1a2b3c");
    mount->set_vip("192.168.10." + std::to_string(20 + i));
    mount->set_mountpoint("/mnt/data" + std::to_string(i));
    mount->set_opts("rw,nosuid,nodev,vers=3,trace_id=abc" + std::to_string(i));
    mount->set_reconnect(true);
    (*mount->mutable_envs())["MIRAFS_LOG_LEVEL"] = "info";
    mount->set_trace_id("5f2c1e0a-" + std::to_string(i));
  }
  return m;
}

// The text grows in whole rounds until it is at least 21 KiB. Each round adds, for each of 8 ops,
// one TYPE line and 4 quantile lines, so the text ends a little past 21 * 1024 bytes. Values are
// 100 + round * 7 with ".25" appended, e.g. round 2 writes "114.25".
UDSMessage MetricsReply() {
  std::string text;
  const char* ops[] = {"read", "write", "lookup", "getattr", "open", "release", "readdir", "flush"};
  const char* quantiles[] = {"0.5", "0.9", "0.99", "0.999"};
  for (int round = 0; text.size() < 21 * 1024; ++round) {
    for (const char* op : ops) {
      text += "# TYPE mirafs_fuse_op_latency_us summary\n";
      for (const char* q : quantiles) {
        text += "mirafs_fuse_op_latency_us{instance_name=\"mirafs-obx-1a2b3c\",op=\"" + std::string(op) +
                "\",quantile=\"" + q + "\"} " + std::to_string(100 + round * 7) + ".25\n";
      }
    }
  }
  UDSMessage m;
  m.set_message_type(mirafs::proto::GETMETRICSRSP);
  auto* rsp = m.mutable_get_metrics_rsp();
  rsp->mutable_status()->set_code(mirafs::proto::OK);
  rsp->mutable_status()->set_message("Success");
  rsp->set_metrics(text);
  return m;
}

// Built once, allocated with new and never freed, so the messages outlive every benchmark at exit.
// Indexes 0, 1 and 2 match the DenseRange arguments.
const std::vector<UDSMessage>& Messages() {
  static const std::vector<UDSMessage>* messages =
      new std::vector<UDSMessage>{VersionRequest(), Heartbeat(), MetricsReply()};
  return *messages;
}

// The JSON of each message is printed once by MessageToJsonString (its .second). Every read and
// bare-parse row takes these same bytes, so rows with the same argument get identical input; the
// index must be 0 to 2.
const std::string& Text(int index) {
  static const std::vector<std::string>* texts = [] {
    auto* out = new std::vector<std::string>;
    for (const auto& m : Messages()) out->push_back(mirafs::common::MessageToJsonString(m).second);
    return out;
  }();
  return (*texts)[index];
}

// Print and write rows also use the length of the stored text, so every row with the same argument
// reports its rate over the same byte count.
void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text(state.range(0)).size()));
}

void BM_Read(benchmark::State& state) {
  const std::string& text = Text(state.range(0));
  for (auto _ : state) {
    // A fresh message each iteration, so its construction is part of the timed read.
    UDSMessage m;
    if (!mirafs::common::JsonStringToMessage(text, &m).IsOk()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  SetBytes(state);
}

// The floor for reading: a DOM parse with no mapping onto message fields.
void BM_BareParse(benchmark::State& state) {
  const std::string& text = Text(state.range(0));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  SetBytes(state);
}

// Reads through the oracle converter, which returns a bool instead of a status object.
void BM_ConverterRead(benchmark::State& state) {
  const std::string& text = Text(state.range(0));
  for (auto _ : state) {
    UDSMessage m;
    if (!mirafs::testing_support::OracleJsonToMessage(text, &m)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  SetBytes(state);
}

void BM_Print(benchmark::State& state) {
  // The printers start from the built message, not from text, so only serialization is timed.
  const UDSMessage& m = Messages()[state.range(0)];
  for (auto _ : state) {
    auto printed = mirafs::common::MessageToJsonString(m);
    benchmark::DoNotOptimize(printed);
  }
  SetBytes(state);
}

void BM_BareWrite(benchmark::State& state) {
  const std::string& text = Text(state.range(0));
  // The document is parsed once outside the loop. Only the writer's walk and the copy into a
  // std::string are timed, because the print path also returns a std::string.
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    std::string out(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state);
}

void BM_ConverterPrint(benchmark::State& state) {
  const UDSMessage& m = Messages()[state.range(0)];
  for (auto _ : state) {
    std::string out;
    // Prints through the oracle converter into out; a false return skips the row.
    if (!mirafs::testing_support::OracleMessageToJson(m, &out)) state.SkipWithError("print failed");
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state);
}

// Takes no argument and sets no byte rate: the cost of producing the fixed success reply.
void BM_FixedReply(benchmark::State& state) {
  for (auto _ : state) {
    std::string reply = mirafs::common::SuccessReply();
    benchmark::DoNotOptimize(reply);
  }
}

}  // namespace

// DenseRange(0, 2) runs arguments 0, 1 and 2, one row for each of the three messages.
BENCHMARK(BM_Read)->DenseRange(0, 2);
BENCHMARK(BM_BareParse)->DenseRange(0, 2);
BENCHMARK(BM_ConverterRead)->DenseRange(0, 2);
BENCHMARK(BM_Print)->DenseRange(0, 2);
BENCHMARK(BM_BareWrite)->DenseRange(0, 2);
BENCHMARK(BM_ConverterPrint)->DenseRange(0, 2);
BENCHMARK(BM_FixedReply);

BENCHMARK_MAIN();
