#include "records/JournalKeeperUnit.h"

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "records/LogFileUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

using std::chrono::steady_clock;

TJournalKeeper::TJournalKeeper(std::string fileName, TLog log) : FileName(std::move(fileName)), log_(log) {
    reserve_ = std::make_unique<TSpaceReserve>(JournalReserveFileNameFor(FileName), ReserveBytes);
    if (!reserve_->Hold()) {
        log_.WriteAndReport("无法建立备用空间文件" + reserve_->Path() + "(" +
                            std::to_string(ReserveBytes >> 20) + " MB): " + std::strerror(reserve_->Error()) +
                            "；磁盘写满时发卡记录可能只能写入日志和标准错误输出");
    }
    TResult<std::unique_ptr<TRecordJournal>> opened = OpenJournal(std::nullopt, &left_);
    if (opened) {
        journal_ = std::move(opened).Value();
    } else {
        log_.WriteAndReport(opened.Why());
    }
    opened_ = journal_ != nullptr;
    UpdateNeedsCare();
}

const std::vector<TRefusedWrite>& TJournalKeeper::LoadRefused(const TTurn&) {
    if (journal_ != nullptr) {
        try {
            refused_ = journal_->LoadRefused();
        } catch (const EJournalError& error) {
            log_.WriteAndReport(error.what());
        }
    }
    return refused_;
}

void TJournalKeeper::Append(const TTurn&, std::vector<TJournalEntry>& entries, TOutcome renewed) {
    TOutcome appended = std::move(renewed);
    if (journal_ != nullptr) {
        try {
            journal_->Append(entries, Clock().Now());
            // A renewal that could not take what the store owed still took these.
            appended = {};
        } catch (const EJournalError& error) {
            appended = Failure(error.what());
            if (error.Kind == EJournalError::TKind::NoSpace) {
                walToTruncate_ = true;
                needsCare_ = true;
            }
            // The reserve is there for this moment: the disk's room goes to the answered card.
            if (error.Kind == EJournalError::TKind::NoSpace && (UseReserve() || journal_->TruncateWal())) {
                try {
                    journal_->Append(entries, Clock().Now());
                    appended = {};
                } catch (const EJournalError& again) {
                    appended = Failure(again.what());
                }
            }
        }
    }
    if (!appended) {
        ReportFailure(appended.Why(), entries);
    }
}

// Written in full where it can still be found, since the card is written and answered all the same; the
// reason is said once a minute at most.
void TJournalKeeper::ReportFailure(const std::string& error, const std::vector<TJournalEntry>& entries) {
    for (const TJournalEntry& entry : entries) {
        log_.WriteAndReport("未能写入记录暂存文件，只在内存中等待写入记录库: " + JournalEntryText(entry));
    }
    ++failures_;
    const auto now = steady_clock::now();
    if (failureLoggedAt_ == steady_clock::time_point{} || now - failureLoggedAt_ >= std::chrono::minutes(1)) {
        failureLoggedAt_ = now;
        log_.WriteAndReport(error + " (" + std::to_string(failures_) +
                            "次写入未能保存到暂存文件；记录已完整写入日志和标准错误输出)");
        failures_ = 0;
    }
}

TJournalKeeper::TRenewal TJournalKeeper::BeginRenewal(const TTurn&) {
    TRenewal renewal;
    std::optional<TFileIdentity> ours;
    if (journal_ != nullptr) {
        renewal.Lost = journal_->Lost();
        if (renewal.Lost.empty()) {
            return renewal;
        }
        lastSeq_ = std::max(lastSeq_, journal_->LastSeq());
        ours = journal_->Identity();
        journal_.reset();
    }
    renewal.Due = true;
    TResult<std::unique_ptr<TRecordJournal>> fresh = OpenJournal(ours, nullptr);
    if (fresh) {
        renewal.Fresh = std::move(fresh).Value();
    } else {
        renewal.Failure = fresh.Why();
    }
    return renewal;
}

bool TJournalKeeper::FillRenewal(const TTurn&, TRenewal& renewal, std::vector<TJournalEntry>& owed) {
    renewal.Owed = owed;
    if (renewal.Fresh == nullptr) {
        return false;
    }
    try {
        renewal.Fresh->Replace(owed, Clock().Now(), lastSeq_);
        renewal.Failure.clear();
    } catch (const EJournalError& error) {
        renewal.Failure = error.what();
        if (error.Kind == EJournalError::TKind::NoSpace && UseReserve()) {
            try {
                renewal.Fresh->Replace(owed, Clock().Now(), lastSeq_);
                renewal.Failure.clear();
            } catch (const EJournalError& again) {
                renewal.Failure = again.what();
            }
        }
    }
    return renewal.Failure.empty();
}

TOutcome TJournalKeeper::EndRenewal(const TTurn&, TRenewal& renewal) {
    journal_ = std::move(renewal.Fresh);
    UpdateNeedsCare();
    const std::string& lost = renewal.Lost;
    const std::string& failure = renewal.Failure;
    if (failure.empty() && !lost.empty()) {
        // The rows the store refused lived only in the lost file and here.
        for (const TRefusedWrite& refused : refused_) {
            try {
                journal_->MoveToRefused(0, refused);
            } catch (const EJournalError& error) {
                log_.WriteAndReport("记录库拒绝的记录未能写入新的记录暂存文件，只在内存中保留: " +
                                    std::string(error.what()) + ": " + JournalEntryText(refused.Entry));
            }
        }
    }
    if (failure.empty()) {
        log_.WriteAndReport("记录暂存文件" + FileName +
                            (lost.empty() ? std::string("已建立") : lost + "，已重新建立") +
                            "，并写入了尚未写入记录库的" + std::to_string(renewal.Owed.size()) + "条记录");
        return {};
    }
    if (!lost.empty()) {
        // What the lost file held is now only in memory: each entry in full where it can still be found.
        log_.WriteAndReport("记录暂存文件" + FileName + lost + "，无法重新建立: " + failure);
        for (const TJournalEntry& entry : renewal.Owed) {
            if (entry.Seq != 0) {
                log_.WriteAndReport("未能写入记录暂存文件，只在内存中等待写入记录库: " +
                                    JournalEntryText(entry));
            }
        }
    }
    return Failure(failure);
}

TResult<std::unique_ptr<TRecordJournal>> TJournalKeeper::OpenJournal(const std::optional<TFileIdentity>& ours,
                                                                     std::vector<TJournalEntry>* left) {
    using TKind = TPathEntry::TKind;
    // Why the last attempt failed; a stranger moved aside from the path clears it for the next one.
    std::string failure;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (ours) {
            // Whatever lies at the path now is not the file that was lost: it is kept aside, never used.
            const TPathEntry file = PathEntry(FileName);
            const TPathEntry wal = PathEntry(FileName + "-wal");
            std::optional<TOutcome> aside;
            if (file.Kind == TKind::SymbolicLink) {
                aside = MoveAside("symlink", "是符号链接，不予使用", false);
            } else if (file.Kind == TKind::Other) {
                aside = MoveAside("not-a-file", "不是普通文件，不予使用", false);
            } else if (file.Kind == TKind::Regular && !(file.Identity == *ours)) {
                if (TExclusiveLock probe(FileName, TExclusiveLock::TOn::File);
                    !probe.Held() && probe.HeldByOther()) {
                    return Failure("记录暂存文件" + FileName +
                                   "正被另一个程序使用(同一文件夹中已有服务器在运行?)");
                }
                aside = MoveAside("replaced", "已被另一个文件替换", false);
            } else if (wal.Kind != TKind::Missing) {
                // A -wal file without its file, or beside our file after ours went: it belongs to no journal
                // that is to be opened here.
                aside = MoveAside("stale", "", true);
            }
            if (aside && !*aside) {
                return aside->Reason();
            }
            if (aside) {
                failure.clear();
            }
            if (!failure.empty()) {
                return Failure(failure);
            }
        }
        TOutcome aside;
        try {
            auto journal = std::make_unique<TRecordJournal>(FileName);
            if (left != nullptr) {
                *left = journal->Load();
            }
            return journal;
        } catch (const EJournalError& error) {
            failure = error.what();
            switch (error.Kind) {
            case EJournalError::TKind::Unreadable:
                log_.WriteAndReport(error.what());
                aside = MoveAside("unreadable", "无法读取", false);
                break;
            case EJournalError::TKind::NotAFile:
                aside = PathEntry(FileName).Kind == TKind::SymbolicLink
                            ? MoveAside("symlink", "是符号链接，不予使用", false)
                            : MoveAside("not-a-file", "不是普通文件，不予使用", false);
                break;
            case EJournalError::TKind::NoSpace:
                if (!UseReserve()) {
                    return Failure(failure);
                }
                break;
            case EJournalError::TKind::Other:
                return Failure(failure);
            }
        }
        if (!aside) {
            return aside.Reason();
        }
    }
    return Failure(failure);
}

TOutcome TJournalKeeper::MoveAside(const std::string& why, const std::string& said, bool walOnly) {
    const std::string stamp = FormatDateTime("yyyymmdd-hhnnss", Clock().Now());
    std::string base = FileName + "." + why + "-" + stamp;
    for (int n = 2; PathEntry(base).Kind != TPathEntry::TKind::Missing ||
                    PathEntry(base + "-wal").Kind != TPathEntry::TKind::Missing;
         ++n) {
        base = FileName + "." + why + "-" + stamp + "-" + std::to_string(n);
    }
    // The -wal and -shm files go with their file, so that the copy kept aside reads as it was.
    const std::vector<std::string> parts =
        walOnly ? std::vector<std::string>{"-wal"} : std::vector<std::string>{"", "-wal", "-shm"};
    for (const std::string& part : parts) {
        if (PathEntry(FileName + part).Kind == TPathEntry::TKind::Missing) {
            continue;
        }
        if (const TOutcomeOf<TRenameRefusal> renamed = RenameWithoutReplacing(FileName + part, base + part);
            !renamed) {
            return Failure("记录暂存文件" + FileName + part + "无法改名为" + base + part + ": " +
                           renamed.Why());
        }
    }
    log_.WriteAndReport(
        walOnly ? "记录暂存文件" + FileName + "-wal不属于现在的记录暂存文件，已改名为" + base + "-wal保留"
                : "记录暂存文件" + FileName + said + "，已改名为" + base + "保留，并新建记录暂存文件");
    return {};
}

bool TJournalKeeper::UseReserve() {
    if (reserve_ == nullptr || !reserve_->Held()) {
        return false;
    }
    reserve_->Release();
    reserveInUse_ = true;
    walToTruncate_ = true;
    needsCare_ = true;
    if (journal_ != nullptr) {
        journal_->TruncateWal();
    }
    reserveReportedAt_ = steady_clock::now();
    log_.WriteAndReport(
        "磁盘已满，记录暂存文件无法写入: 已释放备用空间文件" + reserve_->Path() + "(" +
        std::to_string(reserve_->Bytes() >> 20) +
        " MB)，发卡记录继续写入记录暂存文件；请立即清理磁盘，备用空间用完后记录将只能写入日志和标准错误输出");
    return true;
}

bool TJournalKeeper::LookAfterSpace(const TTurn&, size_t pending) {
    bool roomAgain = false;
    const auto now = steady_clock::now();
    if (!reserve_->Held()) {
        // Made again only when the disk has room for it and as much besides, so that it never fills the disk.
        const std::optional<uint64_t> free = reserve_->FreeSpace();
        if (free && *free >= 2 * reserve_->Bytes() && reserve_->Hold()) {
            log_.WriteAndReport(reserveInUse_ ? "磁盘空间已恢复，已重新建立备用空间文件" + reserve_->Path()
                                              : "已建立备用空间文件" + reserve_->Path());
            reserveInUse_ = false;
            roomAgain = true;
        } else if (reserveInUse_ && now - reserveReportedAt_ >= std::chrono::minutes(1)) {
            reserveReportedAt_ = now;
            log_.WriteAndReport("磁盘仍然已满，备用空间文件" + reserve_->Path() +
                                "已在使用中；请立即清理磁盘");
        }
    }
    // Once everything the full disk held up is stored, the -wal file gives its room back.
    if (walToTruncate_ && pending == 0 && journal_ != nullptr && journal_->TruncateWal()) {
        walToTruncate_ = false;
    }
    UpdateNeedsCare();
    return roomAgain;
}

std::string TJournalKeeper::MoveToRefused(const TTurn&, int64_t seq, const TRefusedWrite& refused) {
    if (journal_ == nullptr) {
        return "记录暂存文件" + FileName + "未能打开，记录只写在此处";
    }
    try {
        journal_->MoveToRefused(seq, refused);
        refused_.push_back(refused);
        return "已移入" + FileName + "的拒收记录表";
    } catch (const EJournalError& error) {
        // Pending in the journal still: it waits there, and what follows waits behind it, until the journal
        // takes the move. One only in memory has been written out in full already.
        if (seq != 0) {
            throw EJournalError("记录库拒绝的记录未能移入记录暂存文件的拒收记录表，稍后再试: " +
                                std::string(error.what()));
        }
        return std::string(error.what()) + "，记录只写在此处";
    }
}

std::string TJournalKeeper::KeepOriginal(const TTurn&, int64_t seq, const TRefusedWrite& kept) {
    if (journal_ == nullptr) {
        return "原记录只写在此处";
    }
    try {
        journal_->MoveToRefused(seq, kept);
        refused_.push_back(kept);
        return "原记录保存在" + FileName + "的拒收记录表中";
    } catch (const EJournalError& error) {
        // Still pending, if it was: the next start finds the row stored and keeps the original then.
        return std::string(error.what()) + (seq != 0 ? "，原记录仍在待写入的记录中" : "，原记录只写在此处");
    }
}

bool TJournalKeeper::Release(const TTurn&, const std::vector<std::string>& rooms,
                             const std::vector<int64_t>& seqs) {
    if (journal_ == nullptr) {
        return false;
    }
    // Before the entries that replaced them leave the journal: a kill in between replays those.
    journal_->ReleaseRefusedRoomTimes(rooms);
    for (TRefusedWrite& refused : refused_) {
        if (refused.Entry.Kind != TJournalEntry::TKind::IssueCardRecord &&
            std::find(rooms.begin(), rooms.end(), refused.Entry.Record.RoomNo) != rooms.end()) {
            refused.AnswersLookups = false;
        }
    }
    journal_->Remove(seqs);
    return true;
}
