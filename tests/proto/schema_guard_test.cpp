// The compiled schemas (monitoring protocol, envelope, name service) held
// against the protocol's schema in protocol_schema.txt: any drift of a
// message, field, enumeration value, extension, service or method fails here
// with the item's name.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "qns.55000.56000.pb.h"
#include "tests/proto/schema_text.h"
#include "tests/support/fixture_path.h"
#include "tests/support/temp_files.h"
#include "vigil3.pb.h"
#include "zephra.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using tests::proto::CompareSchema;
using tests::proto::FilesOf;
using tests::proto::RenderFile;

std::string ProtocolSchema() {
  const std::string path = tests::support::SourceDir() + "/tests/proto/protocol_schema.txt";
  std::string text = tests::support::ReadFile(path);
  EXPECT_FALSE(text.empty()) << "cannot read " << path;
  return text;
}

// Every file the protocol's schema names, as compiled into this program.
std::string CompiledSchema(const std::string& protocol) {
  // Touch one generated type of each file so that all three are registered.
  (void)vigil3::TransferRequest::descriptor();
  (void)zephra::ZMessage::descriptor();
  (void)zephra::qns::NameNodeContent::descriptor();
  std::string out;
  for (const std::string& name : FilesOf(protocol)) {
    const auto* f = DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(f, nullptr) << name << " is not compiled in";
    if (f) out += RenderFile(f);
  }
  return out;
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "  " + x + "\n";
  return s;
}

TEST(SchemaGuard, CompiledSchemasMatchTheProtocol) {
  const std::string protocol = ProtocolSchema();
  ASSERT_EQ(FilesOf(protocol),
            (std::vector<std::string>{"vigil3.proto", "zephra.proto", "qns.55000.56000.proto"}));
  const std::string compiled = CompiledSchema(protocol);
  auto problems = CompareSchema(protocol, compiled);
  EXPECT_TRUE(problems.empty()) << problems.size() << " difference(s):\n" << Lines(problems);
}

// The guard itself: a compiled schema carrying one drift at a time must be
// refused with the drifting item's name. Each case rewrites one line of the
// rendering of the real descriptors, as a change of the .proto would.
TEST(SchemaGuard, NamesTheItemThatDrifted) {
  const std::string protocol = ProtocolSchema();
  const std::string compiled = CompiledSchema(protocol);
  ASSERT_TRUE(CompareSchema(protocol, compiled).empty());

  struct Case {
    const char* what;
    const char* from;  // a regular expression over the compiled text
    const char* to;
    std::vector<std::string> named;  // every one must appear in some problem
  };
  const Case cases[] = {
      {"signedness",
       R"((HeartbeatAliveResponse\.TimeStamp 3 singular) int64)",
       "$1 uint64",
       {"vigil3.HeartbeatAliveResponse.TimeStamp"}},
      {"width",
       R"((vigil3\.AgentPluginsResponse\.Item\.ScriptTimeout 9 singular) int64)",
       "$1 int32",
       {"vigil3.AgentPluginsResponse.Item.ScriptTimeout"}},
      {"rename",
       R"(SingleRequest\.ReferentialTime )",
       "SingleRequest.ReferenceTime ",
       {"vigil3.SingleRequest.ReferentialTime", "vigil3.SingleRequest.ReferenceTime"}},
      {"renumber",
       R"((FetcherGetTop5Request\.EndTime) 5 )",
       "$1 6 ",
       {"vigil3.FetcherGetTop5Request.EndTime"}},
      {"record width",
       R"((TransferRequest\.MetricValue\.Frequency 10 singular) int64)",
       "$1 uint64",
       {"vigil3.TransferRequest.MetricValue.Frequency"}},
      {"enumeration value", R"((SECTION\.HOUR) 7)", "$1 8", {"vigil3.SECTION.HOUR"}},
      {"reply no longer streamed",
       R"((DataStore\.GetAllUuidsStream \S+) stream:)",
       "$1 ",
       {"vigil3.DataStore.GetAllUuidsStream"}},
      {"packing",
       R"((AgentPluginsResponse\.Ports 11 repeated uint32) packed)",
       "$1",
       {"vigil3.AgentPluginsResponse.Ports"}},
      {"presence", R"((TransferRequest\.Token 4) singular)", "$1 optional", {"vigil3.TransferRequest.Token"}},
      {"required dropped",
       R"((NameNodeContent\.port 10) required)",
       "$1 optional",
       {"zephra.qns.NameNodeContent.port"}},
      {"default", R"((magic_flag 2 required uint32) default=305400199)", "$1", {"zephra.Head.magic_flag"}},
      {"extension number", R"((zephra\.qns\.list_request) 55902)", "$1 55912", {"zephra.qns.list_request"}},
      {"map value type",
       R"((TopInfo\.TopInfo 1 repeated map<string,)message:vigil3\.ProcessInfo>)",
       "$1string>",
       {"vigil3.TopInfo.TopInfo"}},
      {"field dropped",
       R"(field vigil3\.ResenderRequest\.Size [^\n]*\n)",
       "",
       {"vigil3.ResenderRequest.Size"}},
      {"free enumeration shrinks", R"(value zephra\.ResourceType\.[^\n]*\n)", "", {"zephra.ResourceType"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string drifted =
        std::regex_replace(compiled, std::regex(c.from), c.to, std::regex_constants::format_first_only);
    ASSERT_NE(drifted, compiled) << "the case's pattern matched nothing: " << c.from;
    auto problems = CompareSchema(protocol, drifted);
    ASSERT_FALSE(problems.empty());
    for (const std::string& name : c.named) {
      bool found = false;
      for (const auto& p : problems) found = found || p.find(name) != std::string::npos;
      EXPECT_TRUE(found) << name << " is not named in:\n" << Lines(problems);
    }
  }
}

TEST(SchemaGuard, NamesFieldsOutOfOrder) {
  const std::string protocol = ProtocolSchema();
  std::string compiled = CompiledSchema(protocol);
  // Metric and Endpoint of the metric record change places.
  std::regex pair(
      R"((field vigil3\.TransferRequest\.MetricValue\.Metric [^\n]*\n)(field vigil3\.TransferRequest\.MetricValue\.Endpoint [^\n]*\n))");
  std::string swapped = std::regex_replace(compiled, pair, "$2$1");
  ASSERT_NE(swapped, compiled);
  auto problems = CompareSchema(protocol, swapped);
  ASSERT_EQ(problems.size(), 1u) << Lines(problems);
  EXPECT_EQ(problems[0].rfind(
                "vigil3.TransferRequest.MetricValue: fields compiled in the order [Endpoint Metric", 0),
            0u)
      << problems[0];

  // Two envelope messages change places: the envelope's positions are fixed.
  std::string moved = compiled;
  auto at = moved.find("message zephra.InternalHead\n");
  ASSERT_NE(at, std::string::npos);
  std::string tail = moved.substr(at);
  moved.erase(at);
  auto head = moved.find("message zephra.ZMessage\n");
  ASSERT_NE(head, std::string::npos);
  // InternalHead's block runs to the end of the zephra file.
  auto next_file = tail.find("\nfile ");
  ASSERT_NE(next_file, std::string::npos);
  moved.insert(head, tail.substr(0, next_file + 1));
  moved += tail.substr(next_file + 1);
  problems = CompareSchema(protocol, moved);
  ASSERT_EQ(problems.size(), 1u) << Lines(problems);
  EXPECT_EQ(problems[0].rfind("zephra.proto: messages compiled in the order [InternalHead ZMessage", 0), 0u)
      << problems[0];
}

}  // namespace
