import brova.Reader;
import brova.TM;
import java.nio.CharBuffer;
import java.nio.DoubleBuffer;
import java.nio.IntBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * Reads a day of magnetometer data from a telemetry server with one bulk read
 * and prints a summary: the number of events and their time span, the
 * smallest, mean and largest Bx, By and Bz, and how many events each mode has.
 *
 * <pre>
 * java -Dbrova.jni.library=/path/libbrovajni.so -cp brova.jar:read-table.jar ReadTable \
 *     [--start "2024-03-01 12:00:00" --end "2024-03-01 12:59:59"] [--max N] [--window N] \
 *     [mission spacecraft instrument event stream]
 * </pre>
 *
 * The server and port come from KORVEL_Server and KORVEL_TM (or the default
 * site of ~/.brovarc). Without arguments it reads the first day (86,400
 * events) of the DAQ list MAG_LIVE.daq of the sample data's magnetometer
 * survey; with --start and --end the time range of the stream instead.
 */
public final class ReadTable {
    private static final String USAGE = "usage: ReadTable [--start TIME --end TIME] [--max N] [--window N]"
        + " [mission spacecraft instrument event stream]";
    private static final String[] VECTOR = {"Bx", "By", "Bz"};
    private static final List<Reader.Item> ITEMS = List.of(
        new Reader.Item("Bx", Reader.Type.R8),
        new Reader.Item("By", Reader.Type.R8),
        new Reader.Item("Bz", Reader.Type.R8),
        new Reader.Item("MODE", Reader.Type.CHAR, 32));

    public static void main(String[] args) {
        String[] domain = {"demo", "sc1", "mag", "survey"};
        String stream = "MAG_LIVE.daq";
        String start = null;
        String end = null;
        long max = 86400;
        int window = Reader.DEFAULT_WINDOW;
        List<String> names = new ArrayList<>();
        try {
            for (int i = 0; i < args.length; i++) {
                switch (args[i]) {
                    case "--start": start = args[++i]; break;
                    case "--end": end = args[++i]; break;
                    case "--max": max = Long.parseLong(args[++i]); break;
                    case "--window": window = Integer.parseInt(args[++i]); break;
                    default: names.add(args[i]); break;
                }
            }
        } catch (ArrayIndexOutOfBoundsException | NumberFormatException e) {
            usage();
        }
        if ((start == null) != (end == null) || (names.size() != 0 && names.size() != 5)) {
            usage();
        }
        if (names.size() == 5) {
            domain = names.subList(0, 4).toArray(new String[0]);
            stream = names.get(4);
        }
        double[] range = start == null ? null : new double[] {ur8(start), ur8(end)};
        System.exit(read(domain, stream, range, max, window));
    }

    private static void usage() {
        System.err.println(USAGE);
        System.exit(2);
    }

    /** Reads and summarises the stream, or its time range when range is not null. */
    private static int read(String[] domain, String stream, double[] range, long max, int window) {
        IntBuffer handle = IntBuffer.allocate(1);
        int r = TM.TM_Select_Domain(handle, domain[0], domain[1], domain[2], domain[3]);
        int sd = handle.get(0);
        try {
            if (r != 0) {
                return fail("TM_Select_Domain " + String.join(" ", domain), r, sd);
            }
            r = range != null ? TM.TM_Select_Stream_TimeRange(sd, range[0], range[1]) : TM.TM_Select_Stream(sd, stream);
            if (r != 0) {
                return fail(range != null ? "TM_Select_Stream_TimeRange" : "TM_Select_Stream " + stream, r, sd);
            }
            long began = System.nanoTime();
            Reader.Table table = Reader.read(sd, ITEMS, max, window);
            double seconds = (System.nanoTime() - began) / 1e9;
            summarise(table);
            System.out.printf("read in %.2f s, %.0f events/s%n", seconds, table.events() / seconds);
            return table.status() == 0 ? 0 : fail("Reader.read", table.status(), sd);
        } finally {
            // A refused domain still leaves the connection open.
            if (sd >= 0) {
                TM.TM_Close(sd);
            }
        }
    }

    private static void summarise(Reader.Table table) {
        int n = table.events();
        if (n == 0) {
            System.out.println("no events");
            return;
        }
        System.out.println(n + " events from " + when(table.times()[0]) + " to " + when(table.times()[n - 1]));
        System.out.printf("%-6s%12s%12s%12s%n", "item", "min", "mean", "max");
        for (String name : VECTOR) {
            Reader.Column column = table.column(name);
            double[] values = column.r8();
            int[] statuses = column.statuses();
            double min = Double.POSITIVE_INFINITY;
            double max = Double.NEGATIVE_INFINITY;
            double sum = 0;
            int count = 0;
            for (int e = 0; e < n; e++) {
                // Cells the server could not give hold no value.
                if (statuses[e] == 0) {
                    min = Math.min(min, values[e]);
                    max = Math.max(max, values[e]);
                    sum += values[e];
                    count++;
                }
            }
            if (count > 0) {
                System.out.printf("%-6s%12.3f%12.3f%12.3f%n", name, min, sum / count, max);
            } else {
                System.out.printf("%-6s%12s%n", name, "no values");
            }
        }
        Map<String, Integer> modes = new TreeMap<>();
        for (String mode : table.column("MODE").texts()) {
            if (mode != null) {
                modes.merge(mode, 1, Integer::sum);
            }
        }
        List<String> counts = new ArrayList<>();
        modes.forEach((mode, count) -> counts.add(mode + " " + count));
        System.out.println("modes: " + String.join(", ", counts));
    }

    /** A UR8 in the comparison form, 2024-03-01 00:00:00.000. */
    private static String when(double ur8) {
        CharBuffer text = CharBuffer.allocate(64);
        return TM.TM_UR8_to_String_Comparison(ur8, text) == 0 ? text.toString() : Double.toString(ur8);
    }

    private static double ur8(String text) {
        DoubleBuffer ur8 = DoubleBuffer.allocate(1);
        if (TM.TM_UR8_from_String_Comparison(ur8, text) != 0) {
            System.err.println("ReadTable: not a time (2024-03-01 12:00:00): " + text);
            System.exit(2);
        }
        return ur8.get(0);
    }

    /** Prints the failing step with the description of its error. */
    private static int fail(String what, int code, int sd) {
        CharBuffer message = CharBuffer.allocate(4096);
        IntBuffer length = IntBuffer.allocate(1);
        String detail = TM.TM_Error_Stack(sd, "message", message, 4096, length) == 0
            ? message.toString() : "no description";
        System.err.println("ReadTable: " + what + " failed with " + code + ": " + detail);
        return 1;
    }
}
