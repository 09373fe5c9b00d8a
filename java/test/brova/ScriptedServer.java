package brova;

import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A telemetry server on 127.0.0.1 (a free port) that answers every text
 * request (help, text item, error stack) with the same given bytes, so a test
 * controls exactly what reaches the binding. It serves both set-ups
 * (single connection and set-up plus data connection on its one port),
 * accepts any domain, and answers a find-event request with the status
 * NO_MORE_EVENTS, which lets a test send the error stack to the server. It
 * tells how each connection that selected a domain ended: "closed" by a close
 * request or "hung up" by the client. Each connection is served on a daemon
 * thread of its own; close() stops accepting.
 */
final class ScriptedServer implements AutoCloseable {
    static final int NO_MORE_EVENTS = 30;
    private static final int UNKNOWN_COMMAND = 3;

    private final ServerSocket listener;
    private final Thread thread;
    private volatile byte[] text = new byte[0];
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
            converse(new DataInputStream(s.getInputStream()),
                new DataOutputStream(new BufferedOutputStream(s.getOutputStream())), domain);
            ends.add("closed");
        } catch (EOFException e) {
            if (domain[0]) {
                ends.add("hung up");
            }
        } catch (IOException e) {
            e.printStackTrace();
        }
    }

    private void converse(DataInputStream in, DataOutputStream out, boolean[] domain) throws IOException {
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
                        return;
                    }
                    break;
                case 5:
                    reply(out, NO_MORE_EVENTS, new byte[0]);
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
