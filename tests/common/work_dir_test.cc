#include "common/work_dir.h"
#include "common/work_dir_internal.h"
#include "common/work_dir_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/listed_entry.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::MakeDirs;
using testing_support::PlantLink;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteBytes;

// What stands at a name, planted by the case, and what the check finds.
struct EntryRow {
  const char* name;
  void (*plant)(const TempDir& dir);
  const wchar_t* path;
  EntryCheck check;
  bool isFolder;
};

void PrintTo(const EntryRow& row, std::ostream* os) {
  *os << row.name;
}

class WorkDirEntryTest : public ::testing::TestWithParam<EntryRow> {
 protected:
  TempDir dir_;
};

TEST_P(WorkDirEntryTest, CheckFindsWhatStandsThere) {
  const EntryRow& row = GetParam();
  WriteBytes(L"victim\\secret.txt", "secret");
  row.plant(dir_);
  const WorkDirEntry entry = OpenWorkDirEntry(row.path, GENERIC_READ);
  EXPECT_EQ(entry.check, row.check);
  EXPECT_EQ(entry.handle.valid(), row.check == EntryCheck::Plain);
  if (row.check == EntryCheck::Plain) {
    EXPECT_EQ(entry.isFolder, row.isFolder);
  }
  EXPECT_EQ(CheckWorkDirPath(row.path), row.check);
}

const EntryRow kEntryRows[] = {
    {"PlainFile", [](const TempDir&) { WriteBytes(L"k\\a.txt", "a"); }, L"k\\a.txt",
     EntryCheck::Plain, false},
    {"PlainFolder", [](const TempDir&) { MakeDirs(L"k\\sub"); }, L"k\\sub", EntryCheck::Plain,
     true},
    {"Missing", [](const TempDir&) { MakeDirs(L"k"); }, L"k\\none.txt", EntryCheck::Missing, false},
    {"MissingFolderOnTheWay", [](const TempDir&) {}, L"k\\none\\a.txt", EntryCheck::Missing, false},
    {"FileLink",
     [](const TempDir& dir) {
       MakeDirs(L"k");
       PlantLink(dir / L"victim\\secret.txt", L"k\\a.txt");
     },
     L"k\\a.txt", EntryCheck::Link, false},
    {"FolderLink",
     [](const TempDir& dir) {
       MakeDirs(L"k");
       PlantLink(dir / L"victim", L"k\\sub");
     },
     L"k\\sub", EntryCheck::Link, false},
    {"LinkAboveTheEntry", [](const TempDir& dir) { PlantLink(dir / L"victim", L"k"); },
     L"k\\secret.txt", EntryCheck::Link, false},
    {"SecondNameOfAFile",
     [](const TempDir& dir) {
       MakeDirs(L"k");
       PlantLink(dir / L"victim\\secret.txt", L"k\\a.txt", /*hard=*/true);
     },
     L"k\\a.txt", EntryCheck::Link, false},
    {"Pipe",
     [](const TempDir& dir) {
       MakeDirs(L"k");
       ASSERT_TRUE(testing_support::MakeFifo(dir / L"k\\pipe"));
     },
     L"k\\pipe", EntryCheck::Special, false},
    // Taken as they are: a name Windows keeps for a device is an entry.
    {"ReservedName", [](const TempDir& dir) { WriteBytes(L"\\\\?\\" + dir / L"k\\nul", "n"); },
     L"k\\nul", EntryCheck::Plain, false},
};

// A volume that gives |status| for every open by id (STATUS_NOT_IMPLEMENTED
// refuses it, as FAT's driver does; 0 lets it go ahead) and counts how often
// it was asked, for as long as it lives.
class RefusingVolume {
 public:
  explicit RefusingVolume(LONG status = static_cast<LONG>(0xC0000002))  // STATUS_NOT_IMPLEMENTED
      : status_(status), previous_(SetOpenByIdForTesting({Refuse, this})) {}
  RefusingVolume(const RefusingVolume&) = delete;
  RefusingVolume& operator=(const RefusingVolume&) = delete;
  ~RefusingVolume() { SetOpenByIdForTesting(previous_); }
  int calls() const { return calls_; }

 private:
  static LONG Refuse(void* context, std::wstring_view) {
    auto* volume = static_cast<RefusingVolume*>(context);
    ++volume->calls_;
    return volume->status_;
  }
  LONG status_;
  int calls_ = 0;
  OpenByIdForTesting previous_;
};

// A volume whose listings give |id| for every entry (0: no ids at all).
class ListingWithIds {
 public:
  explicit ListingWithIds(uint64_t id) : id_(id), previous_(SetListedIdsForTesting({Give, this})) {}
  ListingWithIds(const ListingWithIds&) = delete;
  ListingWithIds& operator=(const ListingWithIds&) = delete;
  ~ListingWithIds() { SetListedIdsForTesting(previous_); }
  int calls() const { return calls_; }

 private:
  static uint64_t Give(void* context, uint64_t) {
    auto* listing = static_cast<ListingWithIds*>(context);
    ++listing->calls_;
    return listing->id_;
  }
  uint64_t id_;
  int calls_ = 0;
  ListedIdsForTesting previous_;
};

// Where opens by id are refused, every entry is told as where they are not:
// opened by name relative to its checked folder, a link is still a link.
TEST_P(WorkDirEntryTest, TheSameWhereOpensByIdAreRefused) {
  const EntryRow& row = GetParam();
  WriteBytes(L"victim\\secret.txt", "secret");
  row.plant(dir_);
  RefusingVolume volume;
  const WorkDirEntry entry = OpenWorkDirEntry(row.path, GENERIC_READ);
  EXPECT_EQ(entry.check, row.check);
  EXPECT_EQ(entry.handle.valid(), row.check == EntryCheck::Plain);
  EXPECT_EQ(entry.check == EntryCheck::Plain && entry.isFolder,
            row.check == EntryCheck::Plain && row.isFolder);
  EXPECT_EQ(CheckWorkDirPath(row.path), row.check);
  // Asked once for the volume, and never again in the run.
  EXPECT_LE(volume.calls(), 1);
}

// A listing without usable ids (0, or the id that stands for none): the
// handle's final path, names and attributes tell the same.
TEST_P(WorkDirEntryTest, TheSameWhereTheListingGivesNoIds) {
  const EntryRow& row = GetParam();
  WriteBytes(L"victim\\secret.txt", "secret");
  row.plant(dir_);
  for (const uint64_t id : {uint64_t{0}, kInvalidFileId}) {
    ListingWithIds listing(id);
    const WorkDirEntry entry = OpenWorkDirEntry(row.path, GENERIC_READ);
    EXPECT_EQ(entry.check, row.check) << id;
    EXPECT_EQ(entry.handle.valid(), row.check == EntryCheck::Plain) << id;
    EXPECT_EQ(entry.check == EntryCheck::Plain && entry.isFolder,
              row.check == EntryCheck::Plain && row.isFolder)
        << id;
    // Only a path whose first folder is missing lists nothing.
    EXPECT_EQ(listing.calls() > 0, std::string_view(row.name) != "MissingFolderOnTheWay") << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Entries,
                         WorkDirEntryTest,
                         ::testing::ValuesIn(kEntryRows),
                         [](const ::testing::TestParamInfo<EntryRow>& info) {
                           return std::string(info.param.name);
                         });

class WorkDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// The file goes into the folder that passed its check, through its handle,
// and only as a new file: nothing standing at its name (a plain file, a
// link, one to nothing, a second name of another file) is opened, emptied
// or written.
TEST_F(WorkDirTest, FilesAreCreatedOnlyWhereNothingStands) {
  WriteBytes(L"victim\\secret.txt", "secret");
  MakeDirs(L"k");
  WriteBytes(L"k\\old.txt", "old content");
  PlantLink(dir_ / L"victim\\secret.txt", L"k\\link.txt");
  WriteBytes(L"victim\\gone.txt", "gone");
  PlantLink(dir_ / L"victim\\gone.txt", L"k\\dangling.txt");
  ASSERT_TRUE(DeleteFileW(L"victim\\gone.txt"));  // the link now points at nothing
  PlantLink(dir_ / L"victim\\secret.txt", L"k\\hard.txt", /*hard=*/true);
  const WorkDirEntry folder = OpenWorkDirEntry(L"k", FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY);
  ASSERT_EQ(folder.check, EntryCheck::Plain);

  WorkDirEntry created = CreateNewWorkDirFile(folder, L"k", L"new.txt", GENERIC_WRITE);
  ASSERT_EQ(created.check, EntryCheck::Plain);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(created.handle.get(), "new", 3, &written, nullptr));
  created.handle.reset();
  EXPECT_EQ(ReadBytes(L"k\\new.txt"), "new");

  for (const wchar_t* name : {L"old.txt", L"link.txt", L"dangling.txt", L"hard.txt", L"new.txt"}) {
    const WorkDirEntry refused = CreateNewWorkDirFile(folder, L"k", name, GENERIC_WRITE);
    EXPECT_EQ(refused.check, EntryCheck::Unreadable) << testing::PrintToString(std::wstring(name));
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_FALSE(refused.handle.valid());
  }
  EXPECT_EQ(ReadBytes(L"k\\old.txt"), "old content");
  EXPECT_EQ(ReadBytes(L"k\\new.txt"), "new");
  EXPECT_EQ(ReadBytes(L"victim\\secret.txt"), "secret");
  EXPECT_FALSE(testing_support::Exists(L"victim\\gone.txt"));
}

// A folder swapped for a link after its check: what is listed and what is
// created in it is the checked folder, not the link's target.
TEST_F(WorkDirTest, ACheckedFolderIsUsedThroughItsHandle) {
  WriteBytes(L"victim\\secret.txt", "secret");
  WriteBytes(L"k\\mine.txt", "mine");
  const WorkDirEntry folder =
      OpenWorkDirEntry(L"k", FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_ADD_FILE);
  ASSERT_EQ(folder.check, EntryCheck::Plain);
  ASSERT_TRUE(MoveFileW(L"k", L"k.gone"));
  PlantLink(dir_ / L"victim", L"k");

  std::vector<ListedEntry> entries;
  EXPECT_EQ(ListWorkDirFolder(folder, entries), 0u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, L"mine.txt");
  // Made in the checked folder, wherever its name leads now.
  WorkDirEntry created = CreateNewWorkDirFile(folder, L"k", L"new.txt", GENERIC_WRITE);
  EXPECT_EQ(created.check, EntryCheck::Plain);
  created.handle.reset();
  EXPECT_TRUE(testing_support::Exists(L"k.gone\\new.txt"));
  EXPECT_FALSE(testing_support::Exists(L"victim\\new.txt"));
}

// The walk lists each folder through the handle it checked: a folder
// swapped for a link between its check and its listing is listed as it
// was checked, and nothing of the link's target is opened. (Its files are
// opened by their names relative to that handle; under Wine such a name is
// recorded through the link, so its final path refuses it, where Windows
// finds it in the checked folder.)
TEST_F(WorkDirTest, TheWalkListsWhatItChecked) {
  WriteBytes(L"victim\\secret.txt", "secret");
  WriteBytes(L"k\\sub\\mine.txt", "mine");
  struct Walk final : WorkDirVisitor {
    explicit Walk(const TempDir& dir) : dir(dir) {}
    WalkStep Folder(const std::wstring& path, const FoundEntry*, const WorkDirEntry&) override {
      if (path == L"k\\sub") {
        EXPECT_TRUE(MoveFileW(L"k\\sub", L"k\\sub.gone"));
        PlantLink(dir / L"victim", L"k\\sub");
      }
      return WalkStep::Continue;
    }
    WalkStep Listed(const std::wstring& path, std::wstring_view, const FoundEntry&) override {
      listed.push_back(path);
      return WalkStep::Continue;
    }
    WalkStep Opened(const std::wstring& path,
                    const FoundEntry&,
                    const WorkDirEntry& file) override {
      char bytes[16] = {};
      DWORD read = 0;
      if (file.check == EntryCheck::Plain)
        EXPECT_TRUE(ReadFile(file.handle.get(), bytes, sizeof(bytes) - 1, &read, nullptr));
      opened.push_back(path + L"=" + std::wstring(bytes, bytes + read));
      return WalkStep::Continue;
    }
    const TempDir& dir;
    std::vector<std::wstring> listed;
    std::vector<std::wstring> opened;
  } walk(dir_);
  const WalkResult result = WalkWorkDirTree(L"k", WorkDirUse::Read, GENERIC_READ, walk);
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(walk.listed, (std::vector<std::wstring>{L"k\\sub", L"k\\sub\\mine.txt"}));
  // Read as "mine" where the system finds the name in the checked folder,
  // and as nothing where it refuses it; never as the target's "secret".
  ASSERT_EQ(walk.opened.size(), 1u);
  EXPECT_TRUE(walk.opened[0] == L"k\\sub\\mine.txt=mine" || walk.opened[0] == L"k\\sub\\mine.txt=")
      << testing::PrintToString(walk.opened[0]);
}

// The files of a folder are read and deleted by their names relative to
// the folder's checked handle: only the folders are opened by id. (Under
// Wine an open by id reads the folder and asks its entries one by one, so
// one for each file made a folder of n files cost n * n look-ups.)
TEST_F(WorkDirTest, FilesAreOpenedByNameAndOnlyFoldersById) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i)
    WriteBytes(L"k\\a\\f" + std::to_wstring(i) + L".dat", "x");
  WriteBytes(L"k\\a\\sub\\x.dat", "x");
  RefusingVolume counting(0);
  struct Walk final : WorkDirVisitor {
    WalkStep Folder(const std::wstring&, const FoundEntry*, const WorkDirEntry&) override {
      return WalkStep::Continue;
    }
    WalkStep Listed(const std::wstring& path, std::wstring_view, const FoundEntry& found) override {
      if (!(found.attributes & FILE_ATTRIBUTE_DIRECTORY))
        files.emplace_back(path, found);
      return WalkStep::Continue;
    }
    WalkStep Opened(const std::wstring&, const FoundEntry&, const WorkDirEntry& file) override {
      plain += file.check == EntryCheck::Plain;
      return WalkStep::Continue;
    }
    std::vector<std::pair<std::wstring, FoundEntry>> files;
    int plain = 0;
  } walk;
  EXPECT_TRUE(WalkWorkDirTree(L"k", WorkDirUse::Read, GENERIC_READ, walk).complete);
  EXPECT_EQ(walk.plain, kFiles + 1);
  int deleted = 0;
  for (const auto& [path, found] : walk.files) {
    WorkDirEntry entry = OpenFoundEntryForDeletion(found, path);
    deleted += DeleteWorkDirEntry(entry);
  }
  EXPECT_EQ(deleted, kFiles + 1);
  EXPECT_EQ(testing_support::ListTree(dir_ / L"k"),
            (std::map<std::wstring, std::string>{{L"a\\", ""}, {L"a\\sub\\", ""}}));
  // "k", "k\\a" and "k\\a\\sub", as the walk entered them.
  EXPECT_EQ(counting.calls(), 3);
}

// Lists "k\\a.txt", puts "k\\other.txt" in its place, and expects every
// use of the listed entry to be refused as a link, nothing read or deleted.
void ExpectSwapSinceTheListingRefused() {
  WriteBytes(L"k\\a.txt", "listed");
  WriteBytes(L"k\\other.txt", "other");
  const FoundEntry found = testing_support::ListedEntryAt(L"k\\a.txt");
  ASSERT_TRUE(found.folder);
  ASSERT_NE(found.fileId, 0u);
  ASSERT_TRUE(MoveFileExW(L"k\\other.txt", L"k\\a.txt", MOVEFILE_REPLACE_EXISTING));
  for (const WorkDirUse use : {WorkDirUse::Inspect, WorkDirUse::Read}) {
    const WorkDirEntry entry = OpenFoundEntry(found, L"k\\a.txt", use, GENERIC_READ);
    EXPECT_EQ(entry.check, EntryCheck::Link) << static_cast<int>(use);
    EXPECT_FALSE(entry.handle.valid());
  }
  WorkDirEntry deletion = OpenFoundEntryForDeletion(found, L"k\\a.txt");
  EXPECT_NE(deletion.check, EntryCheck::Plain);
  EXPECT_FALSE(DeleteWorkDirEntry(deletion));
  EXPECT_EQ(ReadBytes(L"k\\a.txt"), "other");
}

// An entry is opened as the listing showed it: swapped for another file
// since the listing, it is refused as a link for every use, and nothing is
// read or deleted through it.
TEST_F(WorkDirTest, AnEntryWhoseIdChangedSinceTheListingIsRefused) {
  ExpectSwapSinceTheListingRefused();
}

// A link that stood in the folder when it was listed: Wine lists a file
// link with its target's id and follows it at its name, so only the final
// path tells it there. No use reaches the target through it.
TEST_F(WorkDirTest, ALinkThatTheListingShowedIsNotFollowedForAnyUse) {
  WriteBytes(L"victim\\secret.txt", "secret");
  WriteBytes(L"k\\a.txt", "a");
  PlantLink(dir_ / L"victim\\secret.txt", L"k\\link.txt");
  const FoundEntry found = testing_support::ListedEntryAt(L"k\\link.txt");
  ASSERT_TRUE(found.folder);
  for (const WorkDirUse use : {WorkDirUse::Inspect, WorkDirUse::Read}) {
    const WorkDirEntry entry = OpenFoundEntry(found, L"k\\link.txt", use, GENERIC_READ);
    EXPECT_NE(entry.check, EntryCheck::Plain) << static_cast<int>(use);
    EXPECT_FALSE(entry.handle.valid());
  }
  WorkDirEntry deletion = OpenFoundEntryForDeletion(found, L"k\\link.txt");
  EXPECT_NE(deletion.check, EntryCheck::Plain);
  static_cast<void>(DeleteWorkDirEntry(deletion));  // a link as itself may go
  EXPECT_EQ(ReadBytes(L"victim\\secret.txt"), "secret");
}

// Deletion goes through the checked handle; a read-only file goes too, a
// link is kept, and a folder only once it is empty.
TEST_F(WorkDirTest, DeletionTakesWhatPassedAndNothingElse) {
  WriteBytes(L"victim\\secret.txt", "secret");
  WriteBytes(L"k\\plain.txt", "x");
  WriteBytes(L"k\\readonly.txt", "x");
  SetFileAttributesW(L"k\\readonly.txt", FILE_ATTRIBUTE_READONLY);
  WriteBytes(L"k\\full\\x.txt", "x");
  PlantLink(dir_ / L"victim\\secret.txt", L"k\\link.txt");

  for (const wchar_t* path : {L"k\\plain.txt", L"k\\readonly.txt"}) {
    WorkDirEntry entry = OpenWorkDirEntryForDeletion(path);
    EXPECT_EQ(entry.check, EntryCheck::Plain);
    EXPECT_TRUE(DeleteWorkDirEntry(entry));
    EXPECT_FALSE(testing_support::Exists(path)) << testing::PrintToString(std::wstring(path));
  }
  WorkDirEntry link = OpenWorkDirEntryForDeletion(L"k\\link.txt");
  EXPECT_EQ(link.check, EntryCheck::Link);
  EXPECT_FALSE(DeleteWorkDirEntry(link));
  WorkDirEntry full = OpenWorkDirEntryForDeletion(L"k\\full");
  EXPECT_EQ(full.check, EntryCheck::Plain);
  EXPECT_FALSE(DeleteWorkDirEntry(full)) << "a folder goes only when it is empty";
  EXPECT_TRUE(testing_support::Exists(L"k\\full\\x.txt"));
  EXPECT_EQ(ReadBytes(L"victim\\secret.txt"), "secret");
}

// The read-only attribute of an entry to be deleted is cleared through its
// checked handle alone: the folder swapped for a link right after the
// check, the victim's read-only file of the same name keeps its attribute.
TEST_F(WorkDirTest, TheReadOnlyClearGoesThroughTheHandleAlone) {
  WriteBytes(L"victim\\readonly.txt", "secret");
  SetFileAttributesW(L"victim\\readonly.txt", FILE_ATTRIBUTE_READONLY);
  WriteBytes(L"k\\readonly.txt", "x");
  SetFileAttributesW(L"k\\readonly.txt", FILE_ATTRIBUTE_READONLY);
  struct Swap {
    const TempDir& dir;
    bool done = false;
  } swap{dir_};
  std::optional<ScopedAfterCheckHookForTesting> hook;
  hook.emplace(AfterCheckHookForTesting{[](void* context, WorkDirUse use, std::wstring_view path) {
                                          auto& swap = *static_cast<Swap*>(context);
                                          if (use != WorkDirUse::Delete ||
                                              path != L"k\\readonly.txt" || swap.done)
                                            return;
                                          swap.done = true;
                                          EXPECT_TRUE(MoveFileW(L"k", L"k.gone"));
                                          PlantLink(swap.dir / L"victim", L"k");
                                        },
                                        &swap});
  WorkDirEntry entry = OpenWorkDirEntryForDeletion(L"k\\readonly.txt");
  hook.reset();
  EXPECT_TRUE(swap.done);
  EXPECT_EQ(entry.check, EntryCheck::Plain);
  // What the deletion did to the victim is what is checked, whatever the
  // system answered.
  static_cast<void>(DeleteWorkDirEntry(entry));
  EXPECT_EQ(GetFileAttributesW(L"victim\\readonly.txt") & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ReadBytes(L"victim\\readonly.txt"), "secret");
}

// Each status by which a volume refuses an open by id, and two that refuse
// only the entry: the refusals make the volume open by name from then on,
// the others are the entry's failure as before.
struct RefusalRow {
  const char* name;
  LONG status;
  bool fallsBack;
  DWORD error;  // the entries' code where it does not fall back
};

void PrintTo(const RefusalRow& row, std::ostream* os) {
  *os << row.name;
}

class OpenByIdRefusalTest : public ::testing::TestWithParam<RefusalRow> {
 protected:
  TempDir dir_;
};

TEST_P(OpenByIdRefusalTest, ARefusingVolumeIsDecidedOnceAndOpenedByName) {
  const RefusalRow& row = GetParam();
  WriteBytes(L"k\\sub\\a.txt", "first");
  WriteBytes(L"k\\b.txt", "second");
  RefusingVolume volume(row.status);
  const WorkDirEntry a = OpenWorkDirEntry(L"k\\sub\\a.txt", GENERIC_READ);
  WorkDirEntry b = OpenWorkDirEntry(L"k\\b.txt", GENERIC_READ);
  const EntryCheck bCheck = b.check;
  const DWORD bError = b.error;
  b.handle.reset();
  WorkDirEntry deletion = OpenWorkDirEntryForDeletion(L"k\\b.txt");
  const bool deleted = DeleteWorkDirEntry(deletion);
  const bool noticed = TakeVolumeNotice();
  const bool noticedTwice = TakeVolumeNotice();
  if (row.fallsBack) {
    EXPECT_EQ(a.check, EntryCheck::Plain);
    char bytes[16] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(a.handle.get(), bytes, sizeof(bytes), &read, nullptr));
    EXPECT_EQ(std::string(bytes, read), "first");
    EXPECT_EQ(bCheck, EntryCheck::Plain);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(testing_support::Exists(L"k\\b.txt"));
    // The first open by id was refused; nothing asked for one again.
    EXPECT_EQ(volume.calls(), 1);
    EXPECT_TRUE(noticed);
  } else {
    EXPECT_EQ(a.check, EntryCheck::Unreadable);
    EXPECT_EQ(a.error, row.error);
    EXPECT_EQ(bCheck, EntryCheck::Unreadable);
    EXPECT_EQ(bError, row.error);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(ReadBytes(L"k\\b.txt"), "second");
    EXPECT_GE(volume.calls(), 3);
    EXPECT_FALSE(noticed);
  }
  EXPECT_FALSE(noticedTwice);
}

const RefusalRow kRefusalRows[] = {
    {"NotImplemented", static_cast<LONG>(0xC0000002), true, 0},
    {"NotSupported", static_cast<LONG>(0xC00000BB), true, 0},
    {"InvalidParameter", static_cast<LONG>(0xC000000D), true, 0},
    {"InvalidDeviceRequest", static_cast<LONG>(0xC0000010), true, 0},
    {"AccessDeniedIsTheEntrysOwn", static_cast<LONG>(0xC0000022), false, ERROR_ACCESS_DENIED},
    {"SharingViolationIsTheEntrysOwn", static_cast<LONG>(0xC0000043), false,
     ERROR_SHARING_VIOLATION},
};

INSTANTIATE_TEST_SUITE_P(Codes,
                         OpenByIdRefusalTest,
                         ::testing::ValuesIn(kRefusalRows),
                         testing_support::RowName);

// Opened by name where ids are refused, an entry swapped for another file
// since the listing is still told by its id, for every use.
TEST_F(WorkDirTest, ASwapIsRefusedWhereOpensByIdAreRefused) {
  RefusingVolume volume;
  ExpectSwapSinceTheListingRefused();
  EXPECT_EQ(volume.calls(), 1);
}

TEST(OpenableNameTest, ShortNameOnlyWhereTheNameCannotBeOpened) {
  const struct {
    ListedEntry entry;
    std::wstring openable;
  } cases[] = {
      {{L"plain.txt", 0, L"", 0}, L"plain.txt"},
      {{L"Long name.txt", 0, L"LONGNA~1.TXT", 0}, L"Long name.txt"},
      {{L"a:b", 0, L"A_B~1", 0}, L"a:b"},
      {{L"st*r.txt", 0, L"ST_R~1.TXT", 0}, L"ST_R~1.TXT"},
      {{L"q?.txt", 0, L"Q_~1.TXT", 0}, L"Q_~1.TXT"},
      {{L"back\\slash", 0, L"BACK~1", 0}, L"BACK~1"},
      {{std::wstring(L"tab\there"), 0, L"TAB_~1", 0}, L"TAB_~1"},
      {{L"st*r.txt", 0, L"", 0}, L"st*r.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OpenableName(c.entry), c.openable) << testing::PrintToString(c.entry.name);
}

// The found entry keeps a name of its own only where the last part of its
// path does not open it: the short name of an unopenable name, the
// listing's spelling where the path's differs.
TEST(FoundOfTest, KeepsAnOpenNameOnlyWhereThePathDoesNotGiveIt) {
  const struct {
    ListedEntry listed;
    std::wstring path;
    std::wstring openName;
  } cases[] = {
      {{L"plain.txt", 0, L"", 7}, L"k\\plain.txt", L""},
      {{L"Long name.txt", 0, L"LONGNA~1.TXT", 7}, L"k\\Long name.txt", L""},
      {{L"top", FILE_ATTRIBUTE_DIRECTORY, L"", 7}, L"top", L""},
      {{L"st*r.txt", 0, L"ST_R~1.TXT", 7}, L"k\\st*r.txt", L"ST_R~1.TXT"},
      {{L"a\\b.txt", 0, L"", 7}, L"k\\a\\b.txt", L"a\\b.txt"},
      {{L"Mixed.txt", 0, L"", 7}, L"k\\mixed.TXT", L"Mixed.txt"},
  };
  for (const auto& c : cases) {
    const FoundEntry found = FoundOf(nullptr, c.listed, c.path);
    EXPECT_EQ(found.openName, c.openName) << testing::PrintToString(c.path);
    EXPECT_EQ(found.fileId, 7u);
    EXPECT_EQ(found.attributes, c.listed.attributes);
  }
}

}  // namespace
}  // namespace updater
