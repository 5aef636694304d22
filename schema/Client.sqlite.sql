-- The door-lock record store, Client.mdb, as an SQLite database.
-- Times are text in local time, "yyyy-mm-dd hh:nn:ss.zzz"; Booleans are 0 and 1.

CREATE TABLE T_Room (
    RoomNo          TEXT NOT NULL UNIQUE,
    LastCheckInTime DATETIME
);

CREATE TABLE T_IssueCardRecord (
    RegisterId      TEXT,
    CardNo          TEXT,
    RoomNo          TEXT,
    CardType        INTEGER,
    LastCheckInTime DATETIME,
    CheckInTime     DATETIME,
    CheckOutTime    DATETIME,
    IsCopy          BOOLEAN,
    GuestName       TEXT,
    OpratingTime    DATETIME
);

CREATE INDEX IX_IssueCardRecord_RoomNo ON T_IssueCardRecord (RoomNo);
