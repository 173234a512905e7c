// How the camera list is laid out over instances: the groups, that a
// camera stays in its group, and what is done to each instance.

#include "cmd/kestrelvault-instances/groups.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace instances {
namespace {

struct AssignCase {
  const char* name;
  Assignment previous;
  std::set<std::string> ids;
  int size;
  Assignment want;
};
void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class AssignTest : public testing::TestWithParam<AssignCase> {};

TEST_P(AssignTest, Groups) {
  const AssignCase& c = GetParam();
  EXPECT_EQ(Assign(c.previous, c.ids, c.size), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssignTest,
    testing::Values(
        AssignCase{"FirstRunOnePerCamera", {}, {"a", "b", "c"}, 1, {{"a", 1}, {"b", 2}, {"c", 3}}},
        AssignCase{"FirstRunInGroupsOfTwo", {}, {"a", "b", "c"}, 2, {{"a", 1}, {"b", 1}, {"c", 2}}},
        AssignCase{"NoCameras", {{"a", 1}}, {}, 1, {}},
        AssignCase{"SameListSameGroups", {{"a", 3}, {"b", 1}}, {"a", "b"}, 1, {{"a", 3}, {"b", 1}}},
        // A camera whose id sorts first does not push the others along.
        AssignCase{"AddedCameraMovesNoOther", {{"b", 1}, {"c", 2}}, {"a", "b", "c"}, 1, {{"a", 3}, {"b", 1}, {"c", 2}}},
        AssignCase{"AddedCameraFillsAGroupWithRoom",
                   {{"b", 1}, {"c", 1}, {"d", 2}},
                   {"a", "b", "c", "d"},
                   2,
                   {{"a", 2}, {"b", 1}, {"c", 1}, {"d", 2}}},
        AssignCase{"RemovedCameraMovesNoOther", {{"a", 1}, {"b", 2}, {"c", 3}}, {"a", "c"}, 1, {{"a", 1}, {"c", 3}}},
        AssignCase{"AddedCameraTakesTheLowestFreeGroup",
                   {{"a", 1}, {"c", 3}},
                   {"a", "c", "d", "e"},
                   1,
                   {{"a", 1}, {"c", 3}, {"d", 2}, {"e", 4}}},
        AssignCase{"RemovedAndAddedAtOnce", {{"a", 1}, {"b", 2}}, {"b", "z"}, 1, {{"b", 2}, {"z", 1}}},
        // A larger size moves nothing; new cameras fill the room it gives.
        AssignCase{"LargerSize", {{"a", 1}, {"b", 2}}, {"a", "b", "c"}, 10, {{"a", 1}, {"b", 2}, {"c", 1}}},
        // A smaller size splits a group: its first ids stay, the others go
        // where there is room.
        AssignCase{"SmallerSize",
                   {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 2}},
                   {"a", "b", "c", "d", "e"},
                   2,
                   {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 2}}},
        AssignCase{
            "GroupsFromAnotherRunStay", {{"a", 7}, {"b", 7}}, {"a", "b", "c"}, 2, {{"a", 7}, {"b", 7}, {"c", 1}}}),
    [](const testing::TestParamInfo<AssignCase>& info) { return std::string(info.param.name); });

// Every camera in its group, and at most size in any group, for lists that
// grow and shrink one after the other.
TEST(AssignTest, SizeHoldsAndNoCameraMovesOverManyChanges) {
  Assignment a;
  std::set<std::string> ids;
  for (int step = 0; step < 200; ++step) {
    std::set<std::string> next = ids;
    next.insert("cam" + std::to_string(step));
    if (step % 3 == 0) next.erase("cam" + std::to_string(step / 2));
    Assignment b = Assign(a, next, 4);
    std::map<int, int> count;
    for (const auto& [id, group] : b) {
      ASSERT_TRUE(next.contains(id));
      ++count[group];
      if (a.contains(id)) {
        ASSERT_EQ(group, a.at(id)) << id << " moved at step " << step;
      }
    }
    ASSERT_EQ(b.size(), next.size());
    for (const auto& [group, n] : count) ASSERT_LE(n, 4) << "group " << group;
    a = b;
    ids = next;
  }
}

TEST(AssignmentFileTest, ReadsBackWhatIsWritten) {
  Assignment a = {{"101", 2}, {"live", 1}, {"live?channel=1", 1}, {"stream 2", 12}};
  std::string text = FormatAssignment(a);
  EXPECT_NE(text.find("\n1 live\n1 live?channel=1\n2 101\n12 stream 2\n"), std::string::npos) << text;
  auto [read, err] = ParseAssignment(text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read, a);
}

struct BadAssignment {
  const char* name;
  std::string text;
  std::string error;
};
void PrintTo(const BadAssignment& c, std::ostream* os) { *os << c.name; }

class AssignmentFileBadTest : public testing::TestWithParam<BadAssignment> {};

TEST_P(AssignmentFileBadTest, Refused) {
  auto [read, err] = ParseAssignment(GetParam().text);
  EXPECT_EQ(err.Text(), GetParam().error);
  EXPECT_TRUE(read.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssignmentFileBadTest,
    testing::Values(BadAssignment{"NoNumber", "# x\nlive\n", "line 2: not a group number, a blank and a camera id"},
                    BadAssignment{"NoId", "1 a\n2 \n", "line 2: not a group number, a blank and a camera id"},
                    BadAssignment{"GroupZero", "0 a\n", "line 1: not a group number, a blank and a camera id"},
                    BadAssignment{"Negative", "-1 a\n", "line 1: not a group number, a blank and a camera id"},
                    BadAssignment{"Tab", "1\ta\n", "line 1: not a group number, a blank and a camera id"},
                    BadAssignment{"Twice", "1 a\n\n2 a\n", "line 3: camera id \"a\" is given twice"}),
    [](const testing::TestParamInfo<BadAssignment>& info) { return std::string(info.param.name); });

TEST(MakeInstancesTest, FilesAndPortsOfEachGroup) {
  config::CamerasYAML cameras = {{"yard", "rtsp://h/live"}, {"gate", "rtsp://u:p@h/Channels/101"}, {"x", "rtsp://h/x"}};
  auto [instances, err] = MakeInstances(cameras, {{"live", 2}, {"101", 2}, {"x", 1}}, 6061);
  ASSERT_FALSE(err);
  ASSERT_EQ(instances.size(), 2u);
  const Instance& two = instances.at(2);
  EXPECT_EQ(two.port, 6062);
  EXPECT_EQ(two.ids, (std::vector<std::string>{"101", "live"}));
  EXPECT_EQ(two.cameras, (config::CamerasYAML{{"yard", "rtsp://h/live"}, {"gate", "rtsp://u:p@h/Channels/101"}}));
  EXPECT_EQ(two.camera_list, config::FormatCamerasYAML(two.cameras));
  EXPECT_EQ(two.environment, "# Written by kestrelvault-instances.\nKESTRELVAULT_DIAGNOSTICS_PORT=6062\n");
  EXPECT_EQ(instances.at(1).port, 6061);

  auto high = MakeInstances(cameras, {{"live", 1}, {"101", 2}, {"x", 3}}, 65534);
  EXPECT_EQ(high.err.Text(), "instance 3: its diagnostics port 65536 is above 65535 (give a lower -first-port)");
}

// What is done to each instance, from what it should be and what is there.
struct PlanCase {
  const char* name;
  std::map<int, Present> present;
  std::map<int, Action> want;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, Actions) {
  Instance one{6061, {{"a", "rtsp://h/a"}}, {"a"}, "\"a\": \"rtsp://h/a\"\n", "PORT=6061\n"};
  Instance two{6062, {{"b", "rtsp://h/b"}}, {"b"}, "\"b\": \"rtsp://h/b\"\n", "PORT=6062\n"};
  EXPECT_EQ(Plan({{1, one}, {2, two}}, GetParam().present), GetParam().want);
}

const Present kOne{"\"a\": \"rtsp://h/a\"\n", "PORT=6061\n", false};
const Present kTwo{"\"b\": \"rtsp://h/b\"\n", "PORT=6062\n", false};

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanTest,
    testing::Values(PlanCase{"NothingThere", {}, {{1, Action::kStart}, {2, Action::kStart}}},
                    PlanCase{"AllAsTheyShouldBe", {{1, kOne}, {2, kTwo}}, {{1, Action::kKeep}, {2, Action::kKeep}}},
                    PlanCase{"OneMissing", {{2, kTwo}}, {{1, Action::kStart}, {2, Action::kKeep}}},
                    PlanCase{"ListChanged",
                             {{1, Present{"\"a\": \"rtsp://h/a2\"\n", "PORT=6061\n", false}}, {2, kTwo}},
                             {{1, Action::kRestart}, {2, Action::kKeep}}},
                    PlanCase{"EnvironmentChanged",
                             {{1, kOne}, {2, Present{kTwo.camera_list, "PORT=7000\n", false}}},
                             {{1, Action::kKeep}, {2, Action::kRestart}}},
                    PlanCase{"ListGone",
                             {{1, Present{std::nullopt, "PORT=6061\n", false}}, {2, kTwo}},
                             {{1, Action::kRestart}, {2, Action::kKeep}}},
                    // An earlier run that did not see its unit restarted.
                    PlanCase{"Pending",
                             {{1, Present{kOne.camera_list, kOne.environment, true}}, {2, kTwo}},
                             {{1, Action::kRestart}, {2, Action::kKeep}}},
                    PlanCase{"NoLongerWanted",
                             {{1, kOne}, {2, kTwo}, {5, kOne}, {9, Present{}}},
                             {{1, Action::kKeep}, {2, Action::kKeep}, {5, Action::kStop}, {9, Action::kStop}}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace instances
