package brova;

import static org.junit.Assert.assertEquals;

import java.nio.CharBuffer;
import java.nio.IntBuffer;

/** Helpers shared by the binding's tests. */
final class Fixtures {
    private Fixtures() {
    }

    /** A call of the binding with its arguments bound; gives its status. */
    interface Call {
        int run();
    }

    /** A case of a table: what it is, and the call it makes. */
    static final class Named<T> {
        final String name;
        final T call;

        Named(String name, T call) {
            this.name = name;
            this.call = call;
        }
    }

    static <T> Named<T> named(String name, T call) {
        return new Named<>(name, call);
    }

    /** A value that no call produces, to see whether a buffer was written. */
    static final int UNTOUCHED = -777;

    /** An IntBuffer of the given capacity filled with UNTOUCHED. */
    static IntBuffer ints(int capacity) {
        IntBuffer b = IntBuffer.allocate(capacity);
        for (int i = 0; i < capacity; i++) {
            b.put(i, UNTOUCHED);
        }
        return b;
    }

    /** The characters of text from index 0 up to its limit. */
    static String text(CharBuffer text) {
        CharBuffer view = text.duplicate();
        view.position(0);
        return view.toString();
    }

    /**
     * The client library's error record field ("code", "message", ...) as
     * TM_Error_Stack gives it while the last failure is a client-side one; no
     * connection is used then.
     */
    static String lastError(String field) {
        CharBuffer text = CharBuffer.allocate(4096);
        IntBuffer length = ints(1);
        assertEquals(0, TM.TM_Error_Stack(-1, field, text, 4096, length));
        return text(text);
    }
}
