package brova.bench;

import brova.Reader;
import brova.TM;
import java.nio.CharBuffer;
import java.nio.DoubleBuffer;
import java.nio.IntBuffer;
import java.util.List;

/**
 * The Java sides of the bulk benchmark on one connection: the same events of
 * Bx, By, Bz (R8), FRAME (I4) and MODE (text) read with Reader.read, and with
 * the loop of per-call TM methods that a Java program without it writes. Each
 * read starts at the same event; a checksum of what it read lets the
 * benchmark compare the sides.
 */
public final class BulkRead {
    private static final int MODE_SIZE = 32;
    private static final List<Reader.Item> ITEMS = List.of(
        new Reader.Item("Bx", Reader.Type.R8),
        new Reader.Item("By", Reader.Type.R8),
        new Reader.Item("Bz", Reader.Type.R8),
        new Reader.Item("FRAME", Reader.Type.I4),
        new Reader.Item("MODE", Reader.Type.CHAR, MODE_SIZE));

    private final int sd;
    private final double first;
    private Reader.Table table;

    // What the loop read, in columns.
    private double[] times = new double[0];
    private double[][] b = new double[3][0];
    private int[] frame = new int[0];
    private String[] mode = new String[0];

    public BulkRead(String mission, String spacecraft, String instrument, String event, String stream,
                    double first) {
        IntBuffer handle = IntBuffer.allocate(1);
        check("TM_Select_Domain", TM.TM_Select_Domain(handle, mission, spacecraft, instrument, event));
        sd = handle.get(0);
        check("TM_Select_Stream", TM.TM_Select_Stream(sd, stream));
        this.first = first;
    }

    private static void check(String call, int r) {
        if (r != 0) {
            throw new IllegalStateException(call + " failed with " + r);
        }
    }

    /** Reads the events with Reader.read: the number read, or the failure's code. */
    public int bulk(int events, int window) {
        int r = TM.TM_Set_Position(sd, first);
        if (r != 0) {
            return r;
        }
        table = Reader.read(sd, ITEMS, events, window);
        return table.status() == 0 ? table.events() : table.status();
    }

    /** Reads the events one call at a time: the number read, or the first failure's code. */
    public int loop(int events) {
        int r = TM.TM_Set_Position(sd, first);
        if (r != 0) {
            return r;
        }
        if (times.length != events) {
            times = new double[events];
            b = new double[3][events];
            frame = new int[events];
            mode = new String[events];
        }
        DoubleBuffer position = DoubleBuffer.allocate(1);
        DoubleBuffer value = DoubleBuffer.allocate(1);
        IntBuffer count = IntBuffer.allocate(1);
        IntBuffer i4 = IntBuffer.allocate(1);
        CharBuffer text = CharBuffer.allocate(MODE_SIZE);
        for (int e = 0; e < events; e++) {
            if ((r = TM.TM_Find_Event(sd)) != 0 || (r = TM.TM_Get_Position(sd, position)) != 0) {
                return r;
            }
            times[e] = position.get(0);
            for (int k = 0; k < 3; k++) {
                if ((r = TM.TM_Get_Item_R8(sd, ITEMS.get(k).name(), value, 1, count)) != 0) {
                    return r;
                }
                b[k][e] = value.get(0);
            }
            if ((r = TM.TM_Get_Item_I4(sd, "FRAME", i4, 1, count)) != 0
                || (r = TM.TM_Get_Item_Char(sd, "MODE", text, MODE_SIZE, count)) != 0) {
                return r;
            }
            frame[e] = i4.get(0);
            mode[e] = text.toString();
        }
        return events;
    }

    /**
     * A sum over the first n events of the last bulk read: time, Bx, By, Bz,
     * FRAME and the length of MODE, added in this order.
     */
    public double bulkChecksum(int n) {
        double[] bx = table.column(0).r8();
        double[] by = table.column(1).r8();
        double[] bz = table.column(2).r8();
        return checksum(n, table.times(), new double[][] {bx, by, bz}, table.column(3).i4(), table.column(4).texts());
    }

    /** The same sum over the first n events of the last loop. */
    public double loopChecksum(int n) {
        return checksum(n, times, b, frame, mode);
    }

    private static double checksum(int n, double[] times, double[][] b, int[] frame, String[] mode) {
        double sum = 0;
        for (int e = 0; e < n; e++) {
            sum += times[e];
            sum += b[0][e];
            sum += b[1][e];
            sum += b[2][e];
            sum += frame[e];
            sum += mode[e].length();
        }
        return sum;
    }

    public int close() {
        return TM.TM_Close(sd);
    }
}
