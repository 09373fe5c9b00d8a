package brova;

import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A telemetry server on 127.0.0.1 (a free port) that answers every text
 * request (help, text item, error stack) with the same given bytes, so a test
 * controls exactly what reaches the binding. It serves both set-ups
 * (single connection and set-up plus data connection on its one port),
 * accepts any domain, and answers a find-event request with the status
 * NO_MORE_EVENTS, which lets a test send the error stack to the server,
 * unless a test asked for events first (each at the time EVENT_TIME). It
 * tells how each connection that selected a domain ended: "closed" by a close
 * request, "hung up" by the client, or "server hung up" when a test asked it
 * to end the connection after the events. Each connection is served on a
 * daemon thread of its own; close() stops accepting.
 */
final class ScriptedServer implements AutoCloseable {
    static final int NO_MORE_EVENTS = 30;
    static final double EVENT_TIME = 15400.0;
    private static final int UNKNOWN_COMMAND = 3;

    private final ServerSocket listener;
    private final Thread thread;
    private volatile byte[] text = new byte[0];
    private int events;
    private boolean hangUp;
    private final BlockingQueue<String> ends = new LinkedBlockingQueue<>();

    ScriptedServer() throws IOException {
        listener = new ServerSocket(0, 4, InetAddress.getByName("127.0.0.1"));
        thread = new Thread(this::serve, "scripted-server");
        thread.setDaemon(true);
        thread.start();
    }

    int port() {
        return listener.getLocalPort();
    }

    /** The bytes of every later text answer. */
    void answer(byte[] bytes) {
        text = bytes.clone();
    }

    /**
     * The next `count` find requests find an event; after them the stream
     * ends, or with hangUp the server ends the connection where the next
     * find request stands.
     */
    synchronized void events(int count, boolean hangUp) {
        events = count;
        this.hangUp = hangUp;
    }

    /** 0 when a find request finds an event, -1 to hang up, else the status. */
    private synchronized int find() {
        if (events > 0) {
            events--;
            return 0;
        }
        if (hangUp) {
            hangUp = false;
            return -1;
        }
        return NO_MORE_EVENTS;
    }

    /**
     * How the next connection with a domain ended, or null when none ends
     * within a minute (a guard against waiting for ever, not a time limit).
     */
    String nextEnd() throws InterruptedException {
        return ends.poll(60, TimeUnit.SECONDS);
    }

    @Override
    public void close() throws IOException, InterruptedException {
        listener.close();
        thread.join();
    }

    private void serve() {
        while (true) {
            Socket s;
            try {
                s = listener.accept();
            } catch (IOException e) {
                return;  // listener closed
            }
            Thread connection = new Thread(() -> serve(s), "scripted-connection");
            connection.setDaemon(true);
            connection.start();
        }
    }

    private void serve(Socket s) {
        boolean[] domain = {false};
        try (Socket closing = s) {
            // One write per response: no wait for the client's delayed acknowledgement.
            DataInputStream in = new DataInputStream(s.getInputStream());
            if (converse(in, new DataOutputStream(new BufferedOutputStream(s.getOutputStream())), domain)) {
                ends.add("closed");
                return;
            }
            // The client reads every reply sent before the end of the
            // connection; the requests it still sends are read and dropped,
            // so that no reset discards those replies.
            s.shutdownOutput();
            ends.add("server hung up");
            drain(in);
        } catch (EOFException e) {
            if (domain[0]) {
                ends.add("hung up");
            }
        } catch (IOException e) {
            e.printStackTrace();
        }
    }

    private static void drain(DataInputStream in) {
        byte[] dropped = new byte[4096];
        try {
            while (in.read(dropped) >= 0) {
                continue;
            }
        } catch (IOException e) {
            return;  // the client's end, whichever way it comes
        }
    }

    /** True at a close request, false when the server hangs up. */
    private boolean converse(DataInputStream in, DataOutputStream out, boolean[] domain) throws IOException {
        while (true) {
            int length = in.readInt();
            byte[] request = new byte[length];
            in.readFully(request);
            switch (request[0]) {
                case 22:
                    if (length == 1) {
                        // Set-up connection: the data port (this one) and an identifier.
                        reply(out, 0, new byte[] {0, 0, (byte) (port() >> 8), (byte) port(), 1, 2, 3, 4});
                    } else {
                        reply(out, 0, new byte[0]);
                    }
                    break;
                case 3:
                    domain[0] = true;
                    reply(out, 0, new byte[0]);
                    break;
                case 21: case 11:
                    reply(out, 0, new byte[0]);
                    if (request[0] == 11) {
                        return true;
                    }
                    break;
                case 5: {
                    int status = find();
                    if (status < 0) {
                        return false;
                    }
                    reply(out, status, new byte[0]);
                    break;
                }
                case 13:
                    reply(out, 0, ByteBuffer.allocate(8).putDouble(EVENT_TIME).array());
                    break;
                case 1: case 2: case 9:
                    reply(out, 0, text);
                    break;
                default:
                    reply(out, UNKNOWN_COMMAND, new byte[0]);
                    break;
            }
        }
    }

    private static void reply(DataOutputStream out, int status, byte[] data) throws IOException {
        out.writeInt(4 + data.length);
        out.writeInt(status);
        out.write(data);
        out.flush();
    }
}
