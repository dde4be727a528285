-- A small database workload for the sqlite3 shell: inserts, an index, updates, joins, deletes.
CREATE TABLE customer(id INTEGER PRIMARY KEY, name TEXT, city TEXT);
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER, amount REAL, note TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO customer SELECT i, 'customer ' || i, 'city ' || (i % 97) FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO orders SELECT i, 1 + (i * 7919) % 20000, (i % 1000) / 7.0, printf('note %08d %s', i, hex(randomblob(8))) FROM n;
CREATE INDEX orders_customer ON orders(customer);
UPDATE orders SET amount = amount * 1.1 WHERE customer % 3 = 0;
SELECT c.city, COUNT(*), ROUND(SUM(o.amount), 2) FROM orders o JOIN customer c ON c.id = o.customer GROUP BY c.city ORDER BY 3 DESC LIMIT 3;
DELETE FROM orders WHERE amount < 20;
SELECT COUNT(*), MAX(length(note)) FROM orders;
