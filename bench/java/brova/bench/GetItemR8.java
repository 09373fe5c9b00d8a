package brova.bench;

import brova.TM;
import java.nio.DoubleBuffer;
import java.nio.IntBuffer;

/**
 * The Java side of the item benchmark: a connection positioned on an event,
 * and one TM_Get_Item_R8 into a reused buffer per read(), as a Java program
 * reading an item in a loop would do.
 */
public final class GetItemR8 {
    private final int sd;
    private final String item;
    private final DoubleBuffer data;
    private final IntBuffer length = IntBuffer.allocate(1);

    public GetItemR8(String mission, String spacecraft, String instrument, String event, String stream,
                     String item, int size) {
        IntBuffer handle = IntBuffer.allocate(1);
        check("TM_Select_Domain", TM.TM_Select_Domain(handle, mission, spacecraft, instrument, event));
        sd = handle.get(0);
        check("TM_Select_Stream", TM.TM_Select_Stream(sd, stream));
        check("TM_Find_Event", TM.TM_Find_Event(sd));
        this.item = item;
        data = DoubleBuffer.allocate(size);
    }

    private static void check(String call, int r) {
        if (r != 0) {
            throw new IllegalStateException(call + " failed with " + r);
        }
    }

    /** The number of values read, or the call's failure code. */
    public int read() {
        int r = TM.TM_Get_Item_R8(sd, item, data, data.capacity(), length);
        return r == 0 ? length.get(0) : r;
    }

    /** The value at an index of the last read. */
    public double value(int index) {
        return data.get(index);
    }

    public int close() {
        return TM.TM_Close(sd);
    }
}
