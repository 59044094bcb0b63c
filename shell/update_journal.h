#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// An update's journal. It is written, and made durable, before the first file of the new release
// is, and says what the update writes beside the install's files, keeps aside and removes. An
// update that does not end (the process killed, the machine gone down) leaves it behind, and the
// next start or update finishes that update or takes it back by it: the install then holds one
// release's files, and nothing the update wrote beside them stays.
namespace tolm::shell::updater {

// Below the prefix, beside the install record.
inline constexpr std::string_view kUpdateJournal = "lib/tolm/update-journal";
// Where the journal is written before it is renamed into place.
inline constexpr std::string_view kUpdateJournalDraft = "lib/tolm/update-journal.new";

// One file of the new release: its place below the prefix; the names, in the place's folder, of
// the new file written beside it and of the old file kept aside while the files go in; whether
// there was an old file; and a digest of the new file's bytes (empty in a journal written before
// digests were kept), by which a later start tells the update's file from one put there since.
struct JournalFile {
  std::string place;
  std::string staged;
  std::string aside;
  bool had_old = false;
  std::string digest;
};

struct Journal {
  // How far the update came: every file written beside its place (and the journal says so before
  // the first rename), every file renamed in, or a failure being taken back.
  enum class Phase { Staging, Renaming, Finishing, Undoing };

  std::vector<std::string> made;   // folders the update makes, parents first
  std::vector<JournalFile> files;  // in the order they are renamed in
  std::vector<std::string> drops;  // files of the old release that the new one lacks
  Phase phase = Phase::Staging;
};

// Fresh names for the files of an update beside `place` (a path below the prefix), which is to
// hold `content`.
JournalFile plan_file(const std::filesystem::path& prefix, std::string place,
                      std::string_view content);

// Writes the journal of an update that is about to begin; it is on disk when this returns.
Result<> write_journal(const std::filesystem::path& prefix, const Journal& journal);

// Notes that the update has reached `phase`; on disk when this returns.
Result<> mark_phase(const std::filesystem::path& prefix, Journal::Phase phase);

// The journal of an update that has not ended, if any; an error when it cannot be read or is not
// one that this program writes.
Result<std::optional<Journal>> read_journal(const std::filesystem::path& prefix);

// Takes the update back: the files written beside their places go, those kept aside return,
// the folders it made go when empty, and then the journal. Works from whatever state the update
// reached, and may be run again after it was interrupted itself.
void undo_update(const std::filesystem::path& prefix, const Journal& journal);

// Completes an update whose files are all in place: what was kept aside goes, and the files of
// the old release that the new one lacks; the folders it made join the install's folder record;
// then the journal goes. May be run again after it was interrupted itself.
void finish_update(const std::filesystem::path& prefix, const Journal& journal);

// What the next start or update does first: an update of the install whose program is at
// `program` (PREFIX/bin/NAME) that did not end is finished when all its files were in place, and
// taken back otherwise; then any file that an update left hidden beside the install's files goes.
// An update whose files in place are no longer those it wrote (an install came over it) is
// neither: its journal is dropped and the install stays as it is. Says what it did; nothing when
// there was nothing to do.
Result<std::optional<std::string>> recover_update(const std::filesystem::path& program);

}  // namespace tolm::shell::updater
