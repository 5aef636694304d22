#pragma once

#include "encoder/BaseDoorlockUnit.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The exact answer bytes of the door-lock protocol, zero byte included.
inline std::string Answer(const std::string& code, const std::string& message, const std::string& cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + cardNo + "</CardNo></DoorResponse>" + std::string(1, '\0');
}

// A driver whose read and erase results the test sets; safe to call from connection threads.
class TFakeDoorlock : public TBaseDoorlock {
public:
    bool ReadCard(int64_t& CardNo) override {
        ++Calls;
        if (ReadResult) {
            CardNo = CardRead;
        }
        return ReadResult;
    }
    bool EraseCard() override {
        ++Calls;
        return EraseResult;
    }

    std::atomic<bool> ReadResult = true;
    std::atomic<int64_t> CardRead = 305419896;
    std::atomic<bool> EraseResult = true;
    std::atomic<int> Calls = 0;
};

// A driver that records each IssueCard call; the test sets the outcome and what happens during the call.
class TRecordingDoorlock : public TBaseDoorlock {
public:
    bool IssueCard(const TGuestCard& Card, int64_t& CardNo) override {
        Calls.push_back(Card);
        if (During) {
            During();
        }
        if (Result) {
            CardNo = CardIssued;
        }
        return Result;
    }

    std::vector<TGuestCard> Calls;
    bool Result = true;
    int64_t CardIssued = 31;
    std::function<void()> During;
};
