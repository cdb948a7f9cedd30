# An FTP server (pyftpdlib) for the URL driver's tests, on 127.0.0.1 only.
#
#   ftp_peer.py PORT ROOT USER PASSWORD LOG [CERT KEY]
#
# One account, read-only, in ROOT. Every command arrives in LOG as
# "<COMMAND> <argument>", the password included, so the tests see exactly
# what the client sent. With CERT and KEY the server asks for TLS (FTPS).
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

PORT, ROOT, USER, PASSWD, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
TLS = len(sys.argv) > 7

logging.basicConfig(level=logging.CRITICAL)
auth = DummyAuthorizer()
auth.add_user(USER, PASSWD, ROOT, perm="elr")
base = TLS_FTPHandler if TLS else FTPHandler


class Handler(base):
    def pre_process_command(self, line, cmd, arg):
        with open(LOG, "a") as f:
            f.write("%s %s\n" % (cmd, arg if arg is not None else ""))
        return super().pre_process_command(line, cmd, arg)


Handler.authorizer = auth
Handler.passive_ports = None
Handler.auth_failed_timeout = 0
if TLS:
    Handler.certfile = sys.argv[6]
    Handler.keyfile = sys.argv[7]
    Handler.tls_control_required = True
    Handler.tls_data_required = True
srv = FTPServer(("127.0.0.1", PORT), Handler)
srv.serve_forever()
