-- The sample shop's tables and first rows. The database tool runs this file once, when it
-- makes the database, in one transaction per statement block: tables first (their
-- definitions must be committed before rows go in), then the rows.
create table CUSTOMERS (
  ID integer not null primary key,
  NAME varchar(60) not null,
  CITY varchar(40)
);

create table PRODUCTS (
  ID integer not null primary key,
  NAME varchar(60) not null,
  STOCK integer not null
);

create table ORDERS (
  ID integer not null primary key,
  CUSTOMER_ID integer not null references CUSTOMERS (ID),
  PRODUCT_ID integer not null references PRODUCTS (ID),
  QTY integer not null check (QTY > 0),
  CREATED timestamp not null
);

create index ORDERS_CREATED on ORDERS (CREATED);

-- One picture per customer, kept as the broker stores posted pictures.
create table CUSTOMER_PHOTOS (
  CUSTOMER_ID integer not null primary key references CUSTOMERS (ID),
  PHOTO blob sub_type binary
);

-- The application's security items (groups, users, access lists), signed and enciphered
-- by the broker; the "castelwyn" library's methods keep them with their checksums.
create table QELSEC_ITEMS (
  NOME varchar(250) not null primary key,
  DATA blob sub_type binary,
  CHECKSUM integer not null,
  LOGIN varchar(50),
  GRUPO varchar(250),
  FUNCIONARIO varchar(20)
);

-- The methods each web token opens (a web client sends its token in "QEL-Token"); the
-- administrator issues tokens by adding rows.
create table MODULE_TOKENS (
  TOKEN varchar(64) not null,
  METHOD varchar(120) not null,
  primary key (TOKEN, METHOD)
);

-- What the sample's event handler noted: one row per customer added in a city that a
-- call of sample.events.watch asked to hear about (NOTE is the watcher's text, PROCESS_ID
-- the broker process that ran the handler).
create table CUSTOMER_EVENTS (
  CUSTOMER_ID integer,
  CITY varchar(40),
  NOTE varchar(60),
  PROCESS_ID integer
);

-- Amounts kept at the two scales of exact decimals the methods "types.amounts_*" read,
-- find and store. Every seed value is one an answer carries exactly: a number travels in
-- answers as a double, exact for every decimal of 15 significant digits (not of 18), so
-- 99999999999.9999 is the largest NUMERIC(18,4) amount every road answers; a kept value of
-- more digits is refused by field and value.
create table AMOUNTS (
  ID integer not null primary key,
  N182 numeric(18,2),
  N184 numeric(18,4)
);

-- The ranges of numbers the counter service has reserved per counter name (#RETURN keys).
create table QELSYS_COUNTERS (
  NAME varchar(60) not null primary key,
  COUNTER integer not null
);

-- The scheduler's queue: one row per job that is due or running (suspended "T" while a
-- broker runs it, with its last heartbeat in DATE_PROCESSING).
create table QELSYS_QUEUE (
  QELSYS_QUEUE integer not null primary key,
  NAME varchar(120) not null,
  SUSPENDED char(1) not null,
  DESCRIPTION varchar(120),
  DATE_PROCESSING timestamp
);

-- The classes of objects that method extensions work on ("library.object"), one row each.
create table QELSYS_CLASS (
  OID integer not null primary key,
  QELSYS_CLASS varchar(250) not null unique
);

-- The objects of a class that are also instances of a class derived from it.
create table QELSYS_INSTANCE (
  QELSYS_INSTANCE integer not null primary key,
  BASE_CLASS integer not null,
  INSTANCE_BASE_CLASS varchar(60),
  INHERITED_CLASS integer not null
);

commit;

-- Keys of the seed rows stay far below the numbers the counter service hands out.
insert into CUSTOMERS (ID, NAME, CITY) values (1, 'Ana Souza', 'Lisboa');
insert into CUSTOMERS (ID, NAME, CITY) values (2, 'Bruno Lima', 'Porto');
insert into CUSTOMERS (ID, NAME, CITY) values (3, 'Carla Dias', 'Lisboa');

insert into PRODUCTS (ID, NAME, STOCK) values (1, 'Notebook', 10);
insert into PRODUCTS (ID, NAME, STOCK) values (2, 'Pen', 100);
insert into PRODUCTS (ID, NAME, STOCK) values (3, 'Stapler', 2);

insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED)
  values (1, 1, 2, 5, timestamp '2026-01-05 10:00:00');
insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED)
  values (2, 1, 1, 1, timestamp '2026-02-10 15:30:00');
insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED)
  values (3, 2, 3, 1, timestamp '2026-03-01 09:15:00');


insert into AMOUNTS (ID, N182, N184) values (1, 0.07, 0.07);
insert into AMOUNTS (ID, N182, N184) values (2, 0.1, 0.1);
insert into AMOUNTS (ID, N182, N184) values (3, 0.3, 0.3);
insert into AMOUNTS (ID, N182, N184) values (4, 1234.56, 1234.56);
insert into AMOUNTS (ID, N182, N184) values (5, 9999999999999.99, 12345678901.2345);
insert into AMOUNTS (ID, N182, N184) values (6, -1234567890123.45, -0.0001);
insert into AMOUNTS (ID, N182, N184) values (7, 12345678901234.56, 0);
insert into AMOUNTS (ID, N182, N184) values (8, 0, 99999999999.9999);

commit;
