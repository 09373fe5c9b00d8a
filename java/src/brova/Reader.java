package brova;

import java.lang.reflect.Array;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * Bulk reads: many events of a stream, each with its time and a list of items,
 * read with many requests in flight into Java arrays.
 *
 * <p>A read starts at the current position of a stream handle from
 * {@link TM#TM_Select_Domain} (after {@link TM#TM_Select_Stream} or
 * {@link TM#TM_Select_Stream_TimeRange}, or wherever earlier reads left it) and
 * gives what the loop of {@link TM#TM_Find_Event}, {@link TM#TM_Get_Position}
 * and one item method per item would give, but pays the round trip to the
 * server once per window of requests instead of once per value:
 *
 * <pre>
 * List&lt;Reader.Item&gt; items = List.of(
 *     new Reader.Item("Bx", Reader.Type.R8),
 *     new Reader.Item("FRAME", Reader.Type.I4),
 *     new Reader.Item("MODE", Reader.Type.CHAR, 32));
 * Reader.Table t = Reader.read(sd, items, 86400, Reader.DEFAULT_WINDOW);
 * double[] bx = t.column("Bx").r8();          // t.events() rows of capacity 1
 * String[] mode = t.column(2).texts();
 * if (t.status() != 0) ...                    // the read failed after t.events() events
 * </pre>
 *
 * <p>The read ends after {@code maxEvents} events, at the end of the stream
 * ({@link Table#endStatus()} is then the server's status, {@link #NO_MORE_EVENTS}),
 * or at a failure ({@link Table#status()}); the table holds the events read
 * before it in every case, and the stream stands right after the last of them,
 * with nothing in flight. The events come from the server a chunk at a time,
 * sized as for every binding by the library's chunked reader (a few
 * thousand events first, then twice as many each time); the arrays grow
 * with them and are cut to the events read at the end.
 *
 * <p>An item that fails for an event does not end the read: its cell has the
 * status (the server's status word, or -1207 when the item has more values
 * than its capacity) and length 0.
 *
 * <p>Errors: an argument that cannot be right (a null list, item, name or
 * type, a capacity below 1, more than {@link #MAX_ITEMS} items, a window
 * outside 0 to {@link #MAX_WINDOW}, a maximum below {@link #ALL_EVENTS}) throws
 * {@link IllegalArgumentException} before anything is sent, so the connection
 * stays as it was. Every other failure is the table's {@link Table#status()},
 * as {@link TM} reports it: a negative code of the client library (an item
 * name over 256 bytes is -1100; after a failure of the connection itself,
 * lost, malformed reply or time-out, the connection is shut down and is to be
 * closed), the server's status word when it refused an event's time, or the
 * binding's {@link TM#TM_JAVA_NO_MEMORY} when the result outgrows memory or
 * Java's arrays (2<sup>31</sup> values a column); the events before it are
 * kept. The library's codes are recorded in its error record: {@link
 * TM#TM_Error_Stack} with {@code "message"} explains them.
 */
public final class Reader {
    /** {@code maxEvents} of a read to the end of the stream. */
    public static final long ALL_EVENTS = -1;
    /** The library's default window, 4,096 requests in flight. */
    public static final int DEFAULT_WINDOW = 0;
    /** The largest window. */
    public static final int MAX_WINDOW = 65536;
    /** The largest number of items of one read. */
    public static final int MAX_ITEMS = 1024;
    /** Bytes of a text item made without a capacity, its NUL included. */
    public static final int TEXT_CAPACITY = 256;
    /** The server's status word at the end of a stream. */
    public static final int NO_MORE_EVENTS = 30;

    // The longest array the VM makes.
    private static final int MAX_ARRAY = Integer.MAX_VALUE - 8;

    private Reader() {
    }

    /** Types of items, each with the Java array its values land in. */
    public enum Type {
        /** 32-bit integers, in {@code int[]}. */
        I4(1),
        /** 32-bit reals, in {@code float[]}. */
        R4(2),
        /** 64-bit reals, in {@code double[]}. */
        R8(3),
        /** Text, one {@code String} an event; the capacity counts bytes with the NUL. */
        CHAR(4);

        final int code;  // TM_ITEM_... of the library

        Type(int code) {
            this.code = code;
        }
    }

    /** One item to read: its name, type and capacity (values an event). */
    public static final class Item {
        private final String name;
        private final Type type;
        private final int capacity;

        /**
         * @param name the item's name
         * @param type the type its values are read as
         * @param capacity values an event at most, at least 1 (text: bytes with
         *     the NUL); an event with more gives its cell the status -1207
         * @throws IllegalArgumentException for a null name or type, or a
         *     capacity below 1
         */
        public Item(String name, Type type, int capacity) {
            if (name == null) {
                throw new IllegalArgumentException("An item needs a name");
            }
            if (type == null) {
                throw new IllegalArgumentException("Item \"" + name + "\" needs a type");
            }
            if (capacity < 1) {
                throw new IllegalArgumentException("Item \"" + name + "\" has the capacity " + capacity
                    + "; it must be at least 1");
            }
            this.name = name;
            this.type = type;
            this.capacity = capacity;
        }

        /**
         * An item of one value an event, or of a text of up to
         * {@link #TEXT_CAPACITY} bytes with its NUL.
         */
        public Item(String name, Type type) {
            this(name, type, type == Type.CHAR ? TEXT_CAPACITY : 1);
        }

        /** The item's name. */
        public String name() {
            return name;
        }

        /** The type its values are read as. */
        public Type type() {
            return type;
        }

        /** Values an event at most (text: bytes with the NUL). */
        public int capacity() {
            return capacity;
        }

        @Override
        public String toString() {
            return name + ":" + type + ":" + capacity;
        }
    }

    /**
     * The values of one item, event after event. The arrays are the table's
     * own, not copies.
     */
    public static final class Column {
        private final Item item;
        private final Object values;
        private final int[] lengths;
        private final int[] statuses;

        Column(Item item, Object values, int[] lengths, int[] statuses) {
            this.item = item;
            this.values = values;
            this.lengths = lengths;
            this.statuses = statuses;
        }

        /** The item as the read was given it. */
        public Item item() {
            return item;
        }

        /** The item's name. */
        public String name() {
            return item.name;
        }

        /** The item's type. */
        public Type type() {
            return item.type;
        }

        /** Values a row, the width of the arrays of values. */
        public int capacity() {
            return item.capacity;
        }

        /**
         * Per event: the number of values, or the text's length in bytes
         * with its NUL (an empty text is 1), as in every binding's bulk read;
         * 0 for a cell that failed.
         */
        public int[] lengths() {
            return lengths;
        }

        /**
         * Per event: 0, or the status of a cell that failed (the server's
         * status word, -1207 for more values than the capacity, -1205 for an
         * incomplete reply).
         */
        public int[] statuses() {
            return statuses;
        }

        /**
         * The values of an R8 item: event e's in elements e * capacity() to
         * e * capacity() + lengths()[e] - 1; the rest of the row is 0.
         *
         * @throws IllegalStateException for an item of another type
         */
        public double[] r8() {
            return (double[]) values(Type.R8);
        }

        /** The values of an R4 item, laid out as {@link #r8()}. */
        public float[] r4() {
            return (float[]) values(Type.R4);
        }

        /** The values of an I4 item, laid out as {@link #r8()}. */
        public int[] i4() {
            return (int[]) values(Type.I4);
        }

        /**
         * The texts of a CHAR item, one an event, up to its first zero byte;
         * null for a cell that failed. Bytes that are not UTF-8 become U+FFFD,
         * as in {@link TM#TM_Get_Item_Char}.
         */
        public String[] texts() {
            return (String[]) values(Type.CHAR);
        }

        /** Per event, a copy of the values its cell has (lengths()[e] of them). */
        public double[][] r8Cells() {
            return (double[][]) cells(Type.R8, double[].class);
        }

        /** Per event, a copy of the values its cell has. */
        public float[][] r4Cells() {
            return (float[][]) cells(Type.R4, float[].class);
        }

        /** Per event, a copy of the values its cell has. */
        public int[][] i4Cells() {
            return (int[][]) cells(Type.I4, int[].class);
        }

        private Object cells(Type wanted, Class<?> rowClass) {
            Object v = values(wanted);
            Object[] cells = (Object[]) Array.newInstance(rowClass, lengths.length);
            for (int e = 0; e < cells.length; e++) {
                cells[e] = Array.newInstance(rowClass.getComponentType(), lengths[e]);
                System.arraycopy(v, e * item.capacity, cells[e], 0, lengths[e]);
            }
            return cells;
        }

        private Object values(Type wanted) {
            if (item.type != wanted) {
                throw new IllegalStateException("Item \"" + item.name + "\" holds " + item.type + " values, not "
                    + wanted);
            }
            return values;
        }
    }

    /** The result of a read: event times and one column per item, in the items' order. */
    public static final class Table {
        private final int events;
        private final double[] times;
        private final List<Column> columns;
        private final int endStatus;
        private final int status;

        Table(int events, double[] times, List<Column> columns, int endStatus, int status) {
            this.events = events;
            this.times = times;
            this.columns = Collections.unmodifiableList(columns);
            this.endStatus = endStatus;
            this.status = status;
        }

        /**
         * The number of events read, the rows of every array (which may have
         * more, unused, when memory ran short with {@link TM#TM_JAVA_NO_MEMORY}).
         */
        public int events() {
            return events;
        }

        /** The events' times, UR8. */
        public double[] times() {
            return times;
        }

        /** One column per item, in the items' order (a list that cannot be changed). */
        public List<Column> columns() {
            return columns;
        }

        /** The column of item i of the read. */
        public Column column(int i) {
            return columns.get(i);
        }

        /**
         * The column of the first item of this name.
         *
         * @throws IllegalArgumentException when no item has the name
         */
        public Column column(String name) {
            for (Column c : columns) {
                if (c.name().equals(name)) {
                    return c;
                }
            }
            throw new IllegalArgumentException("The table has no item \"" + name + "\"");
        }

        /**
         * The status with which the server ended the stream
         * ({@link #NO_MORE_EVENTS}), or 0 when the read stopped at its maximum
         * or at a failure.
         */
        public int endStatus() {
            return endStatus;
        }

        /** 0, or the code of the failure that ended the read (see {@link Reader}). */
        public int status() {
            return status;
        }
    }

    /** Reads up to maxEvents events with the library's default window. */
    public static Table read(int stream, List<Item> items, long maxEvents) {
        return read(stream, items, maxEvents, DEFAULT_WINDOW);
    }

    /**
     * Reads up to maxEvents events of the stream from its current position.
     *
     * @param stream a handle from {@link TM#TM_Select_Domain} with a stream selected
     * @param items the items to read for every event; none reads only the times
     * @param maxEvents events to read at most, or {@link #ALL_EVENTS} to the end
     *     of the stream
     * @param window requests in flight: {@link #DEFAULT_WINDOW}, 1 for one at a
     *     time, up to {@link #MAX_WINDOW}
     * @return the events read, with the read's end and failure status
     * @throws IllegalArgumentException for arguments that cannot be right (see
     *     {@link Reader}); nothing was sent then
     */
    public static Table read(int stream, List<Item> items, long maxEvents, int window) {
        if (items == null) {
            throw new IllegalArgumentException("The list of items is null");
        }
        if (items.size() > MAX_ITEMS) {
            throw new IllegalArgumentException(items.size() + " items; a read takes at most " + MAX_ITEMS);
        }
        if (maxEvents < ALL_EVENTS) {
            throw new IllegalArgumentException("Maximum of events " + maxEvents + " is negative");
        }
        if (window < 0 || window > MAX_WINDOW) {
            throw new IllegalArgumentException("Window of " + window + " requests outside 0 to " + MAX_WINDOW);
        }
        Columns c = new Columns(items);
        int[] progress = new int[2];
        int status = c.readAll(stream, maxEvents, window, progress);
        return c.table(progress[0], status);
    }

    /**
     * The growing arrays of one read, and the items as the native method takes
     * them.
     */
    static final class Columns {
        final Item[] items;
        final String[] names;
        final int[] types;
        final int[] capacities;
        final int maxRows;

        double[] times = new double[0];
        final Object[] values;
        final int[][] lengths;
        final int[][] statuses;
        int endStatus;

        Columns(List<Item> list) {
            int n = list.size();
            items = new Item[n];
            names = new String[n];
            types = new int[n];
            capacities = new int[n];
            values = new Object[n];
            lengths = new int[n][];
            statuses = new int[n][];
            int most = MAX_ARRAY;
            for (int i = 0; i < n; i++) {
                Item item = list.get(i);
                if (item == null) {
                    throw new IllegalArgumentException("Item " + i + " is null");
                }
                items[i] = item;
                names[i] = item.name;
                types[i] = item.type.code;
                capacities[i] = item.capacity;
                if (item.type != Type.CHAR) {
                    most = Math.min(most, MAX_ARRAY / item.capacity);
                }
                values[i] = newValues(item.type, 0);
                lengths[i] = new int[0];
                statuses[i] = new int[0];
            }
            maxRows = most;
        }

        // Reads into the arrays as far as they can go (Java's longest array);
        // progress receives the events read and the end status. Gives the
        // status that ended the read early, or 0.
        int readAll(int stream, long maxEvents, int window, int[] progress) {
            long limit = maxEvents >= 0 ? Math.min(maxEvents, maxRows) : maxRows;
            int r = Reader.readAll(stream, names, types, capacities, limit, window, this, progress);
            endStatus = progress[1];
            if (r == 0 && progress[0] == maxRows && maxEvents != maxRows && endStatus == 0) {
                // Stopped by Java's array limit rather than by the maximum.
                return TM.TM_JAVA_NO_MEMORY;
            }
            return r;
        }

        // Gives every array `rows` rows before the native read writes a
        // chunk into them; false when memory runs short.
        boolean grow(int rows) {
            try {
                resize(rows);
                return true;
            } catch (OutOfMemoryError e) {
                return false;
            }
        }

        // Gives every array `rows` rows, keeping the rows it has.
        void resize(int rows) {
            times = Arrays.copyOf(times, rows);
            for (int i = 0; i < items.length; i++) {
                values[i] = copyOf(values[i], items[i].type == Type.CHAR ? rows : rows * items[i].capacity);
                lengths[i] = Arrays.copyOf(lengths[i], rows);
                statuses[i] = Arrays.copyOf(statuses[i], rows);
            }
        }

        Table table(int rows, int status) {
            if (times.length != rows) {
                try {
                    resize(rows);
                } catch (OutOfMemoryError e) {
                    // The longer arrays stay; events() still counts the rows.
                    if (status == 0) {
                        status = TM.TM_JAVA_NO_MEMORY;
                    }
                }
            }
            List<Column> columns = new ArrayList<>(items.length);
            for (int i = 0; i < items.length; i++) {
                columns.add(new Column(items[i], values[i], lengths[i], statuses[i]));
            }
            return new Table(rows, times, columns, endStatus, status);
        }

        private static Object newValues(Type type, int length) {
            switch (type) {
                case I4: return new int[length];
                case R4: return new float[length];
                case R8: return new double[length];
                default: return new String[length];
            }
        }

        private static Object copyOf(Object array, int length) {
            if (array instanceof double[]) {
                return Arrays.copyOf((double[]) array, length);
            }
            if (array instanceof float[]) {
                return Arrays.copyOf((float[]) array, length);
            }
            if (array instanceof int[]) {
                return Arrays.copyOf((int[]) array, length);
            }
            return Arrays.copyOf((String[]) array, length);
        }
    }

    /**
     * Reads up to maxEvents events ({@link #ALL_EVENTS}: to the end of the
     * stream) of the items (names, types as Type.code, capacities) through
     * the library's chunked reader into the arrays of {@code columns}, which
     * it grows ({@code Columns.grow}) before each chunk; progress receives
     * the events read and the end status. Gives 0, the library's code, or the
     * binding's: TM_JAVA_EXCEPTION for a null array or one of the wrong kind
     * or count, TM_JAVA_LOOKUP_FAILED for a null name or a text that could
     * not be made, TM_JAVA_NO_MEMORY when memory runs short; those of the
     * arguments are found before anything is sent.
     */
    static native int readAll(int stream, String[] names, int[] types, int[] capacities, long maxEvents, int window,
                              Columns columns, int[] progress);

    static {
        TM.ensureLoaded();
    }
}
