import brova.TM;
import java.nio.CharBuffer;
import java.nio.DoubleBuffer;
import java.nio.IntBuffer;
import java.util.Arrays;

/**
 * Reads a stream from a telemetry server and prints, for each event, its time
 * and the values of some R8 items.
 *
 * <pre>
 * java -Dbrova.jni.library=/path/libbrovajni.so -cp brova.jar:read-stream.jar \
 *     ReadStream [mission spacecraft instrument event stream [events [item...]]]
 * </pre>
 *
 * The server and port come from KORVEL_Server and KORVEL_TM (or the default
 * site of ~/.brovarc). Without arguments it reads the first five events of
 * the sample data's magnetometer survey.
 */
public final class ReadStream {
    private static final int MAX_VALUES = 4096;
    private static final int TEXT_SIZE = 4096;

    public static void main(String[] args) {
        String[] domain = {"demo", "sc1", "mag", "survey"};
        String stream = "MAG_SURVEY_2024_061_0000.tmd";
        int events = 5;
        String[] items = {"Bx", "By", "Bz"};
        if (args.length >= 5) {
            domain = Arrays.copyOfRange(args, 0, 4);
            stream = args[4];
        } else if (args.length > 0) {
            System.err.println("usage: ReadStream [mission spacecraft instrument event stream [events [item...]]]");
            System.exit(2);
        }
        if (args.length >= 6) {
            events = Integer.parseInt(args[5]);
        }
        if (args.length >= 7) {
            items = Arrays.copyOfRange(args, 6, args.length);
        }
        System.exit(read(domain, stream, events, items));
    }

    private static int read(String[] domain, String stream, int events, String[] items) {
        IntBuffer handle = IntBuffer.allocate(1);
        int r = TM.TM_Select_Domain(handle, domain[0], domain[1], domain[2], domain[3]);
        int sd = handle.get(0);
        if (r != 0) {
            fail("TM_Select_Domain " + String.join(" ", domain), r, sd);
            // A refused domain still leaves the connection open.
            if (sd >= 0) {
                TM.TM_Close(sd);
            }
            return 1;
        }
        try {
            r = TM.TM_Select_Stream(sd, stream);
            if (r != 0) {
                return fail("TM_Select_Stream " + stream, r, sd);
            }
            DoubleBuffer position = DoubleBuffer.allocate(1);
            CharBuffer time = CharBuffer.allocate(64);
            DoubleBuffer values = DoubleBuffer.allocate(MAX_VALUES);
            IntBuffer count = IntBuffer.allocate(1);
            for (int e = 0; e < events; e++) {
                r = TM.TM_Find_Event(sd);
                if (r != 0) {
                    // Past the last event the server answers with a status.
                    return e > 0 ? 0 : fail("TM_Find_Event", r, sd);
                }
                r = TM.TM_Get_Position(sd, position);
                if (r != 0) {
                    return fail("TM_Get_Position", r, sd);
                }
                r = TM.TM_UR8_to_String_Comparison(position.get(0), time);
                if (r != 0) {
                    return fail("TM_UR8_to_String_Comparison", r, sd);
                }
                StringBuilder line = new StringBuilder(time.toString());
                for (String item : items) {
                    r = TM.TM_Get_Item_R8(sd, item, values, MAX_VALUES, count);
                    if (r != 0) {
                        return fail("TM_Get_Item_R8 " + item, r, sd);
                    }
                    line.append("  ").append(item).append(" =");
                    for (int i = 0; i < count.get(0); i++) {
                        line.append(' ').append(values.get(i));
                    }
                }
                System.out.println(line);
            }
            return 0;
        } finally {
            TM.TM_Close(sd);
        }
    }

    /** Prints the failing call with the description of its error. */
    private static int fail(String what, int code, int sd) {
        CharBuffer message = CharBuffer.allocate(TEXT_SIZE);
        IntBuffer length = IntBuffer.allocate(1);
        String detail = TM.TM_Error_Stack(sd, "message", message, TEXT_SIZE, length) == 0
            ? message.toString() : "no description";
        System.err.println("ReadStream: " + what + " failed with " + code + ": " + detail);
        return 1;
    }
}
