#!/bin/sh
# doshutdown.sh: run by the Vostrel agent with /bin/sh when a UPS card commands a shutdown. It
# runs in the agent's folder, in a session of its own, as the agent's user (root); the agent
# answers the card once it has started and waits for it to end.
#
# Put here whatever must happen before the power goes: stop databases, unmount shares, and so
# on. Then power the computer off.
logger -t vostrel -p daemon.warning "shutdown commanded by the UPS card"
exec /sbin/shutdown -h now "Vostrel: shutdown commanded by the UPS card"
