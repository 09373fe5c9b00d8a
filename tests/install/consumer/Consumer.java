// A Java program on the installed binding: a failure's name and description
// come from the error database of the installation, without
// KORVEL_Brova_Client_Home.
import brova.LastError;
import brova.TM;

public class Consumer {
    public static void main(String[] args) {
        int rc = TM.TM_Select_Port(0);
        LastError e = LastError.ofThisThread();
        if (rc == 0 || e.code() != rc) {
            System.err.println("consumer: port 0 gave " + rc + ", recorded " + e);
            System.exit(1);
        }
        System.out.println(e.name() + ": " + e.description());
    }
}
