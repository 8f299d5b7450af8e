/*
 * Exercises the installer's partition handlers, updaters and recovery managers along with the
 * helpers they rely on: component states, path trees, path joins, the path queue and the run over
 * partitions. Handlers and updaters are created with installer_new_object and need init before
 * use; a handler's tree needs its root before paths can be added. Many of these objects refer to
 * each other by 32-bit engine addresses, which eng_ptr turns into pointers and where 0 means none.
 * The fixture resets the port, the shared region and the image state before each test, so
 * allocations need no cleanup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/fatal_hooks.h"
#include "engine/engine_addr.h"
#include "engine/fsupdate/fs_update.h"
#include "engine/image/wdxg.h"
#include "engine/installer/component_delta.h"
#include "engine/installer/handlers.h"
#include "engine/installer/installer.h"
#include "engine/installer/installer_alloc.h"
#include "engine/installer/mal.h"
#include "engine/installer/path_tree.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/progress.h"
#include "engine/installer/wstr.h"
#include "tests/engine_support/test_port.h"

namespace engine_test {
namespace {

// Makes a zero-terminated UTF-16 string. The vector owns the units, so it has to outlive every use
// of its data().
std::vector<uint16_t> w(const std::u16string& s) {
  std::vector<uint16_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

class HandlersTest : public ::testing::Test {
 protected:
  // The region takes its bounds from the port, so the port is reset first.
  void SetUp() override {
    reset_port(0x100000);
    region_init(&QDPIGlobalResources::mal, port().ram_start, port().ram_size);
    wdxG = ImageUpdateState{};
    PortUserData = nullptr;
    NumBuff = 2;
  }
};

TEST_F(HandlersTest, ComponentStateTransitions) {
  struct Case {
    uint32_t state, action;
    EngineError want;
    uint32_t after;
  } cases[] = {
      {0x6, 0, ENGINE_OK, 0x6},     {0x6, 1, ENGINE_OK, 0xC},
      {0x6, 2, ENGINE_OK, 0xA},     {0x6, 3, ENGINE_OK, 0xE},
      {0xE, 3, ENGINE_ERR_UPDATED_TWICE, 0xE},  // changed already
      {0xE, 1, ENGINE_OK, 0xE},     {0xA, 2, ENGINE_OK, 0xE},
      {0x16, 1, ENGINE_ERR_REMOVED_TWICE, 0x16}, {0x16, 3, ENGINE_ERR_UPDATED_TWICE, 0x16},
      {0x7, 9, ENGINE_OK, 0x1},     // bits 1 to 3 cleared, others kept
  };
  // From 0x6, action 1 clears bit 1 and sets bit 3, giving 0xC; action 2 clears bit 2 and sets bit
  // 3, giving 0xA; action 3 just sets bit 3, giving 0xE. The refused cases leave the state as it
  // was.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << "/" << c.action);
    uint32_t s = c.state;
    EXPECT_EQ(component_set_state(&s, c.action), c.want);
    EXPECT_EQ(s, c.after);
  }
  // Bits 1 and 2 select the class. With both set, bit 3 separates class 3 from class 0; with
  // neither there is no class, hence -1.
  EXPECT_EQ(node_state_class(0x2), 2);
  EXPECT_EQ(node_state_class(0x4), 1);
  EXPECT_EQ(node_state_class(0x6), 0);
  EXPECT_EQ(node_state_class(0xE), 3);
  EXPECT_EQ(node_state_class(0x8), -1);
}

TEST_F(HandlersTest, PathTreeFindsAndCreatesComponents) {
  PartitionHandlerRecord record{};
  FotaPartitionHandler* h = installer_new_object<FotaPartitionHandler>();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->init(&record, 0x1000, 0, -1, 0, 0x4000, 0, 0), ENGINE_OK);  // mode 0: case folded
  PathTree& t = h->tree;
  ASSERT_EQ(path_tree_create_root(&t), ENGINE_OK);
  std::vector<uint16_t> abc = w(u"sys/Bin/sh"), other = w(u"sys\\bin/SH"), missing = w(u"sys/lib");
  // Creates each missing component on the way; ids follow the order of creation, and the data
  // value 77 ends up on the last one.
  uint32_t leaf = path_tree_find_or_create(&t, t.root, abc.data(), 77, true);
  ASSERT_NE(leaf, 0u);
  EXPECT_EQ(eng_ptr<PathNode>(leaf)->data, 77u);
  EXPECT_EQ(eng_ptr<PathNode>(leaf)->id, 3u);  // root 0, sys 1, Bin 2, sh 3
  // Folded case and a backslash taken as a separator lead to the same node.
  EXPECT_EQ(path_tree_find(&t, t.root, other.data()), leaf);
  EXPECT_EQ(path_tree_find(&t, t.root, missing.data()), 0u);
  EXPECT_EQ(path_tree_child_count(t.root), 1u);
  EXPECT_TRUE(eng_ptr<PathNode>(t.root)->state & NODE_HAS_CHILDREN);
  // The root counts too, so three components make four nodes.
  EXPECT_EQ(path_tree_count(&t, t.root, 0x6, 0x6), 4);
  // A doubled separator ends the walk where it stands.
  std::vector<uint16_t> doubled = w(u"sys//x");
  // The result is the node for "sys", the root's first child, and not a failure.
  EXPECT_EQ(path_tree_find(&t, t.root, doubled.data()), eng_ptr<PathNode>(t.root)->first_child);
  // A component longer than the component buffer is refused.
  std::u16string huge(PATH_COMPONENT_UNITS + 1, u'a');
  std::vector<uint16_t> long_path = w(huge);
  EXPECT_EQ(path_tree_find_or_create(&t, t.root, long_path.data(), 0, true), 0u);
}

TEST_F(HandlersTest, FotaHandlerTakesOneUpdateDelta) {
  PartitionHandlerRecord record{};
  record.entry.start = 0x40000;
  std::vector<FileItem> store(3);
  // Room for three items, so the refusal of a second delta below cannot come from a full vector.
  FileItemVector v{store.data(), 0, 0, 3};
  FotaPartitionHandler* h = installer_new_object<FotaPartitionHandler>();
  ASSERT_EQ(h->init(&record, 0x1000, 2, -1, 0x40000, 0x80000, 0, 0), ENGINE_OK);
  FileRecordHead head{};
  head.words[FR_ACTION] = 1;
  FileItem* item = nullptr;
  uint32_t id = 0;
  // A refused action does not use up the single delta; the next call still succeeds.
  EXPECT_EQ(h->add_item(&v, nullptr, &head, &id, &item, 1), ENGINE_ERR_FOTA_ACTION);
  EXPECT_EQ(port().traced("Only update delta is allowed for FOTA partition\n"), 1u);
  head.words[FR_ACTION] = 3;
  head.words[FR_OLD_SIZE] = 0x1234;
  ASSERT_EQ(h->add_item(&v, nullptr, &head, &id, &item, 1), ENGINE_OK);
  ASSERT_EQ(v.count, 1);
  EXPECT_EQ(item->partition, 2);
  EXPECT_EQ(item->id, 0u);
  EXPECT_EQ(item->order_a, 0x40000u);
  EXPECT_EQ(item->old_size, 0x1234u);
  EXPECT_EQ(item->action, ITEM_ACTION_NEW);
  EXPECT_EQ(h->add_item(&v, nullptr, &head, &id, &item, 1), ENGINE_ERR_FOTA_DELTA_COUNT);
  EXPECT_EQ(port().traced("FOTA partition can have at most one delta for an update\n"), 1u);
  // A new run's init clears it.
  ASSERT_EQ(h->init(&record, 0x1000, 2, -1, 0x40000, 0x80000, 0, 0), ENGINE_OK);
  // Action 0 is accepted as well as 3. The vector keeps the item from before, so this one goes
  // into its second slot.
  head.words[FR_ACTION] = 0;
  EXPECT_EQ(h->add_item(&v, nullptr, &head, &id, &item, 1), ENGINE_OK);
}

// Feasibility limits are inclusive; the estimate adds its slack only when
// the partition has items.
TEST_F(HandlersTest, FotaFeasibilityBoundsAndEstimate) {
  PartitionHandlerRecord record{};
  record.index = 0;
  record.entry.start = 0;
  record.entry.size = 0x4000;
  record.entry.sector_size = 0x1000;
  record.entry.has_delta = 1;
  std::vector<FileItem> store(1);
  FsUpdateContext ctx{};
  ctx.items = FileItemVector{store.data(), 0, 0, 1};
  FotaPartitionUpdater* u = installer_new_object<FotaPartitionUpdater>();
  ASSERT_EQ(u->init(&ctx, &record.entry, nullptr), ENGINE_OK);
  EXPECT_EQ(u->backup_needed, 0u);
  EXPECT_EQ(u->ram_needed, 0u);  // no items: no estimate
  FileItem* it = file_items_append(&ctx.items);
  it->partition = 0;
  it->action = 3;
  it->flags = ITEM_FLAG_NO_CHECKS;  // takes no estimate
  ASSERT_EQ(u->init(&ctx, &record.entry, nullptr), ENGINE_OK);
  // The flagged item adds nothing of its own, so the 4096 bytes are the slack alone.
  EXPECT_EQ(u->ram_needed, 4096u);

  // Measured after the updater has been allocated, so it is the exact limit: this much passes and
  // four bytes more do not.
  const uint32_t free_ram = QDPIGlobalResources::mal.curr_finish - QDPIGlobalResources::mal.curr_start;
  struct Case {
    uint32_t new_size, ram, backup;
    EngineError want;
  } cases[] = {
      {0x4000, free_ram, 0x2000, ENGINE_OK},
      {0x4001, 0, 0, ENGINE_ERR_NO_FLASH_SPACE},
      {0, free_ram + 4, 0, ENGINE_ERR_NO_RAM_FOR_UPDATE},
      {0, 0, 0x2001, ENGINE_ERR_NO_BACKUP_FOR_UPDATE},
  };
  for (const Case& c : cases) {
    // The fields that init computed are overwritten, so each bound is tested by itself and not
    // through the estimate. A new size of 0x4000 just fills the partition and 0x4001 does not fit;
    // for the backup, 0x2000 passes and 0x2001 fails.
    it->new_size = c.new_size;
    u->ram_needed = c.ram;
    u->backup_needed = c.backup;
    uint32_t work = 0;
    EXPECT_EQ(u->check_feasibility(&ctx, &work), c.want);
  }
}

TEST_F(HandlersTest, AbstractSlotsStopOnTheFatalPath) {
  // EXPECT_DEATH runs the block in a child process, so the fatal stop does not end the test
  // program. The base classes can be instantiated because their slots have bodies, and calling one
  // that was not overridden stops with code 0x800050.
  EXPECT_DEATH(
      {
        PartitionUpdater base{};
        base.preprocess();
      },
      "fatal_error 0x800050");
  EXPECT_DEATH(
      {
        RecoveryManager base{};
        base.begin_run();
      },
      "fatal_error 0x800050");
  // A direct abort carries a code of its own, one above that of the abstract slots.
  EXPECT_DEATH(fatal_abort(), "fatal_error 0x800051");
}

// Table entries are [0, count): the count itself is refused, not read.
TEST_F(HandlersTest, TableReadsStopAtTheCount) {
  PartitionHandlerRecord record{};
  FotaPartitionHandler* h = installer_new_object<FotaPartitionHandler>();
  ASSERT_EQ(h->init(&record, 0x1000, 0, -1, 0, 0, 0, 0), ENGINE_OK);
  // count starts at 9 so that the 0 reported for an absent table has to be written by the call.
  uint32_t count = 9, value = 0;
  EXPECT_EQ(h->table_a_count(&count), ENGINE_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(h->table_a_get(0, 0, &value), ENGINE_ERR_INDEX_BOUND);
  // The message prints the refused index and then the count, here both 0.
  EXPECT_EQ(port().traced("VN Error - 8008000e - (Internal) 0x0 > 0x0"), 1u);
  uint32_t entries[2] = {5, 6};
  // Fills the second of the b tables by hand: the valid flag, a count of two and the entries. In
  // table_b_get the first argument picks the table and the second the entry, so (1, 1) reads 6 and
  // (1, 2) hits the count.
  h->table_b_valid = 1;
  h->table_b_count_value = 2;
  h->table_b[1] = entries;
  EXPECT_EQ(h->table_b_get(1, 1, &value), ENGINE_OK);
  EXPECT_EQ(value, 6u);
  EXPECT_EQ(h->table_b_get(1, 2, &value), ENGINE_ERR_INDEX_BOUND);
}

TEST_F(HandlersTest, DummyRecoveryManagerAnswers) {
  DummyRecoveryManager* m = installer_new_object<DummyRecoveryManager>();
  FsUpdateContext ctx{};
  const uint32_t ids[1] = {0};
  ASSERT_EQ(m->init(&ctx, 0xABCD, ids, 1, 1), ENGINE_OK);
  EXPECT_EQ(m->current_partition, -1);
  EXPECT_EQ(m->package_sig, 0xABCDu);
  // Both start with values other than the expected ones, so the answers must really be written.
  uint8_t flag = 0, type = 9;
  EXPECT_EQ(m->partition_state(0, &flag, &type), ENGINE_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(m->image_matches(), 1u);
  EXPECT_EQ(m->backup_in_use(), 0u);
  int32_t pos = -1;
  EXPECT_EQ(m->resume_position(&pos), ENGINE_OK);
  EXPECT_EQ(pos, -1);
}

TEST_F(HandlersTest, TemporaryDirectoryPartition) {
  // "/" and "/data" both contain "/data/tmp", and the longer mount wins. "/dat" matches as plain
  // text but ends in the middle of a component, so it must not count.
  std::vector<uint16_t> root = w(u"/"), data = w(u"/data"), dat = w(u"/dat"), tmp = w(u"/data/tmp");
  PartitionHandlerRecord records[3] = {};
  FsUpdateContext c{};
  c.records = records;
  c.temp_dir = tmp.data();
  records[0].entry.mount_path = root.data();
  records[1].entry.mount_path = data.data();
  records[2].entry.mount_path = dat.data();
  c.count = 3;
  int32_t index = 0;
  EXPECT_EQ(fsu_find_temp_dir_partition(&c, &index), ENGINE_OK);
  EXPECT_EQ(index, 1);
  // Records without a mount path are passed over, which leaves "/dat" as the one candidate and so
  // no match.
  records[0].entry.mount_path = nullptr;
  records[1].entry.mount_path = nullptr;
  EXPECT_EQ(fsu_find_temp_dir_partition(&c, &index), ENGINE_ERR_NO_TEMP_DIR_PARTITION);
  c.count = 0;
  EXPECT_EQ(fsu_find_temp_dir_partition(&c, &index), ENGINE_ERR_NO_TEMP_DIR_PARTITION);
}

TEST_F(HandlersTest, PartitionFilterAndPathJoins) {
  FsUpdateContext c{};
  // With no filter set, 0xFFFF is selected and 0 is not. Once there is a filter, the ids it lists
  // decide.
  EXPECT_TRUE(fsu_partition_selected(&c, 0xFFFF));
  EXPECT_FALSE(fsu_partition_selected(&c, 0));
  const uint16_t filter[2] = {4, 7};
  c.filter = filter;
  c.filter_count = 2;
  EXPECT_TRUE(fsu_partition_selected(&c, 7));
  EXPECT_FALSE(fsu_partition_selected(&c, 5));

  struct Join {
    std::u16string a, b, want;
  } joins[] = {{u"/mnt", u"f", u"/mnt/f"}, {u"/mnt/", u"f", u"/mnt/f"}, {u"/mnt", u"/f", u"/mnt/f"},
               {u"", u"f", u"f"}, {u"/mnt", u"", u"/mnt"}};
  // Exactly one separator ends up between the parts, whether the first ends in one, the second
  // starts with one, or neither does. An empty part adds no separator.
  for (const Join& j : joins) {
    std::vector<uint16_t> a = w(j.a), b = w(j.b);
    uint16_t* out = nullptr;
    ASSERT_EQ(path_join2(a.data(), b.data(), u'/', &out), ENGINE_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), j.want);
  }
  std::vector<uint16_t> tmp = w(u"/tmp"), mount = w(u"/data"), raw = w(u"x");
  uint16_t* out = nullptr;
  // The second part is a narrow string and is widened on the way. Parts that bring their own
  // leading separator do not get another.
  ASSERT_EQ(path_join4(tmp.data(), "/nip/updated", mount.data(), raw.data(), u'/', &out), ENGINE_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), u"/tmp/nip/updated/data/x");
}

TEST_F(HandlersTest, UpdateModeCheck) {
  std::vector<uint16_t> a = w(u"/a"), b = w(u"/b");
  struct Case {
    uint8_t mode;
    bool text_a, text_b, same, delta;
    uint8_t kind;
    EngineError want;
  } cases[] = {
      {6, false, false, false, true, 1, ENGINE_OK},
      {6, true, false, false, true, 1, ENGINE_ERR_UPDATE_MODE_PATHS},
      {8, true, true, false, true, 0, ENGINE_ERR_SELF_UPDATE_RECREATION},
      {8, true, true, false, true, 1, ENGINE_OK},
      {1, true, true, true, false, 1, ENGINE_ERR_UPDATE_MODE_PATHS_EQUAL},
      {1, true, false, false, true, 0, ENGINE_ERR_UPDATE_MODE_PATHS_SET},
      {1, true, true, false, true, 1, ENGINE_OK},
  };
  // Mode 6 passes without paths and is refused when one is set. Mode 8 depends on the kind: 0 is
  // refused and 1 passes with the same paths. Mode 1 needs both paths, and they must differ.
  for (const Case& c : cases) {
    PartitionHandlerRecord r{};
    r.update_mode = c.mode;
    r.entry.text_a = c.text_a ? a.data() : nullptr;
    // same points both entries at one string and matters only when text_b is set.
    r.entry.text_b = c.text_b ? (c.same ? a.data() : b.data()) : nullptr;
    r.entry.has_delta = c.delta;
    EXPECT_EQ(installer_check_self_update(&r, c.kind), c.want) << int(c.mode);
  }
}

TEST_F(HandlersTest, PathTreeSortPruneCompareAndQueue) {
  PartitionHandlerRecord record{};
  FotaPartitionHandler* h = installer_new_object<FotaPartitionHandler>();
  ASSERT_EQ(h->init(&record, 0x1000, 0, -1, 0, 0, 0, 1), ENGINE_OK);
  PathTree& t = h->tree;
  ASSERT_EQ(path_tree_create_root(&t), ENGINE_OK);
  // Added out of order, so the children of the root start as d, b, c, a and the sort has work to
  // do.
  for (const char16_t* p : {u"d/x", u"b", u"c/y", u"a"}) {
    std::vector<uint16_t> path = w(p);
    ASSERT_NE(path_tree_find_or_create(&t, t.root, path.data(), 0, true), 0u);
  }
  ASSERT_EQ(path_tree_sort_children(&t, t.root), ENGINE_OK);
  std::u16string order;
  // Siblings form a list linked by engine addresses, and 0 ends it. The first letter of each name
  // is enough to record the order.
  for (uint32_t c = eng_ptr<PathNode>(t.root)->first_child; c; c = eng_ptr<PathNode>(c)->next_sibling)
    order += static_cast<char16_t>(eng_ptr<uint16_t>(eng_ptr<PathNode>(c)->name)[0]);
  EXPECT_EQ(order, u"abcd");
  EXPECT_TRUE(path_tree_equal(t.root, t.root));
  // d's only child leaves the new image: d follows, the root keeps a, b, c.
  std::vector<uint16_t> dx = w(u"d/x"), d = w(u"d");
  eng_ptr<PathNode>(path_tree_find(&t, t.root, dx.data()))->state &= ~NODE_IN_NEW;
  ASSERT_EQ(path_tree_prune_new(&t, t.root), ENGINE_OK);
  EXPECT_FALSE(eng_ptr<PathNode>(path_tree_find(&t, t.root, d.data()))->state & NODE_IN_NEW);
  EXPECT_TRUE(eng_ptr<PathNode>(t.root)->state & NODE_IN_NEW);

  PathQueue q{};
  // The lambda captures nothing, so it can serve as a plain function pointer; that is why it
  // reaches for the global region.
  q.alloc = [](uint32_t size) { return region_allocate_from_end(&QDPIGlobalResources::mal, size); };
  // Fills the queue exactly to its first capacity with the values 0, 1, 2 and so on.
  for (uint32_t i = 0; i < PATH_QUEUE_GROWTH; ++i) ASSERT_EQ(path_queue_push(&q, i), ENGINE_OK);
  uint32_t v = 0;
  ASSERT_TRUE(path_queue_pop(&q, &v));
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(path_queue_push(&q, 77), ENGINE_OK);  // full: moves the unread entries instead of growing
  EXPECT_EQ(q.capacity, PATH_QUEUE_GROWTH);
  ASSERT_EQ(path_queue_push(&q, 78), ENGINE_OK);  // full with nothing read: grows
  EXPECT_EQ(q.capacity, 2 * PATH_QUEUE_GROWTH);
  // largest records the most unread entries held at once, not the capacity. After one pop and two
  // more pushes that is PATH_QUEUE_GROWTH - 1 + 2.
  EXPECT_EQ(q.largest, PATH_QUEUE_GROWTH + 1);
  ASSERT_TRUE(path_queue_pop(&q, &v));
  // The next value out is 1, so the order survived both the move and the growth.
  EXPECT_EQ(v, 1u);
}

// A manager that reports partition 1 with its final step due.
class FinishingManager final : public RecoveryManager {
 public:
  // Each override notes its name, with the phase or partition number where it has one, so the test
  // can compare the whole order of calls.
  EngineError begin_run() override { return log("begin_run"); }
  EngineError end_run() override { return log("end_run"); }
  EngineError begin_phase(uint32_t p) override { return log("begin_phase" + std::to_string(p)); }
  EngineError end_phase(uint32_t p) override { return log("end_phase" + std::to_string(p)); }
  EngineError partition_done(uint32_t i) override { return log("done" + std::to_string(i)); }
  EngineError all_done() override { return log("all_done"); }
  // Not logged, so the number of times the run asks for a state does not affect the expected list.
  EngineError partition_state(uint32_t i, uint8_t* flag, uint8_t* type) override {
    *flag = i == 1 ? 3 : 0;
    *type = 0;
    return ENGINE_OK;
  }
  // Returns ENGINE_OK so that an override can record and succeed in a single expression.
  EngineError log(const std::string& s) {
    calls.push_back(s);
    return ENGINE_OK;
  }
  std::vector<std::string> calls;
};

TEST_F(HandlersTest, ResumedLastPartitionIsFinishedAlone) {
  // Both partitions have a delta, so partition 0 would have work to do if the run did not resume
  // behind it.
  PartitionHandlerRecord records[2] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    records[i].index = i;
    records[i].entry.has_delta = 1;
    records[i].handler = installer_new_object<FotaPartitionHandler>();
  }
  FinishingManager manager;
  FsUpdateContext c{};
  c.count = 2;
  c.records = records;
  c.recovery = &manager;
  // Marker values: the size must still be 0xBBBB after a run that has no result block.
  uint32_t result_address = 0xAAAA, result_size = 0xBBBB;
  c.result_address = &result_address;
  c.result_size = &result_size;
  EXPECT_EQ(fsu_run(&c), ENGINE_OK);
  // No call mentions partition 0, and partition 1 is just marked done within its own phase.
  // end_run is not among the calls on this path.
  EXPECT_EQ(manager.calls,
            (std::vector<std::string>{"begin_run", "begin_phase1", "done1", "end_phase1", "all_done"}));
  // The resume state is consumed by the run, and the resume index ends at 2, one past the last
  // partition.
  EXPECT_EQ(records[1].resume_state, 0);
  EXPECT_EQ(c.resume_index, 2);
  EXPECT_EQ(result_size, 0xBBBBu);  // no result block
}

// Arena records that hold engine addresses keep their handset size in the
// arena: a fixed sequence reaches the same high-water mark on both builds.
TEST_F(HandlersTest, ArenaUseOfFixedSizeRecords) {
  RegionAllocator& r = QDPIGlobalResources::mal;
  // Allocation from the end lowers curr_finish, so the distance from this mark is the space used.
  const uint32_t top = r.curr_finish;
  uint32_t items = region_allocate_from_end(&r, 3 * sizeof(FileItem));
  ASSERT_NE(items, 0u);
  PathTree t{};
  // This tree is set up by hand without a handler, so it has to be given its allocator and initial
  // state before the root is created.
  t.alloc_high = [](uint32_t size) { return region_allocate_from_end(&QDPIGlobalResources::mal, size); };
  t.initial_state = 6;
  ASSERT_EQ(path_tree_create_root(&t), ENGINE_OK);
  std::vector<uint16_t> path = w(u"ab/cd");
  ASSERT_NE(path_tree_find_or_create(&t, t.root, path.data(), 0, true), 0u);
  uint32_t result = 0;
  ASSERT_EQ(fsu_alloc_result(&result, 4), ENGINE_OK);
  const uint32_t used = top - r.curr_finish;
  std::printf("arena high-water mark of the fixed sequence: %u bytes\n", used);
  // Handset sizes: 3 items of 120, root 24 + 4, two nodes 24 + 8, result 4.
  EXPECT_EQ(used, 3u * 120 + 28 + 2 * 32 + 4);
}

}  // namespace
}  // namespace engine_test
