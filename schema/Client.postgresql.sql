-- The door-lock record store on a PostgreSQL server, shared by several front desks.
-- Times are timestamps without time zone in the desks' local time, to the millisecond.
-- Names are unquoted, so the server folds them to lower case (t_room, lastcheckintime).

CREATE TABLE T_Room (
    RoomNo          text NOT NULL,
    LastCheckInTime timestamp(3) without time zone,
    -- Two desks entering the same new room at once give one row.
    CONSTRAINT UQ_Room_RoomNo UNIQUE (RoomNo)
);

CREATE TABLE T_IssueCardRecord (
    RecordId        bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    RegisterId      text,
    CardNo          text,
    RoomNo          text,
    CardType        integer,
    LastCheckInTime timestamp(3) without time zone,
    CheckInTime     timestamp(3) without time zone,
    CheckOutTime    timestamp(3) without time zone,
    IsCopy          boolean,
    GuestName       text,
    OpratingTime    timestamp(3) without time zone
);

CREATE INDEX IX_IssueCardRecord_RoomNo ON T_IssueCardRecord (RoomNo);
