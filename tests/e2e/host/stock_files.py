"""Stock configuration of the host's common services, as their packages ship it."""
from .platform_packages import unit_text

NGINX_DEFAULT_SITE = """\
# Default server configuration
#
server {
	listen 80 default_server;
	listen [::]:80 default_server;

	root /var/www/html;

	# Add index.php to the list if you are using PHP
	index index.html index.htm index.nginx-debian.html;

	server_name _;

	location / {
		# First attempt to serve request as file, then
		# as directory, then fall back to displaying a 404.
		try_files $uri $uri/ =404;
	}
}
"""

RABBITMQ_ENV = """\
# Defaults to rabbit. This can be useful if you want to run more than one node
# per machine - RABBITMQ_NODENAME should be unique per erlang-node-and-machine
# combination. See the clustering on a single machine guide for details:
# http://www.rabbitmq.com/clustering.html#single-machine
#NODENAME=rabbit

# By default RabbitMQ will bind to all interfaces, on IPv4 and IPv6 if
# available. Set this if you only want to bind to one network interface or#
# address family.
#NODE_IP_ADDRESS=127.0.0.1

# Defaults to 5672.
#NODE_PORT=5672
"""

MONGOD_CONF = """\
# mongod.conf

# for documentation of all options, see:
#   http://docs.mongodb.org/manual/reference/configuration-options/

# Where and how to store data.
storage:
  dbPath: /var/lib/mongodb
#  engine:
#  wiredTiger:

# where to write logging data.
systemLog:
  destination: file
  logAppend: true
  path: /var/log/mongodb/mongod.log

# network interfaces
net:
  port: 27017
  bindIp: 127.0.0.1


# how the process runs
processManagement:
  timeZoneInfo: /usr/share/zoneinfo

#security:

#operationProfiling:

#replication:

#sharding:

## Enterprise-Only Options:

#auditLog:

#snmp:
"""

# Units of the common services; none binds a port (postgresql.service is the real cluster).
COMMON_UNIT_FILES = {
    f"/lib/systemd/system/{unit}": unit_text(unit[:-len(".service")])
    for unit in ("nginx.service", "rabbitmq-server.service", "mongod.service")
}


def install(sb):
    """Write the stock files into a sandbox."""
    sb.write("/etc/nginx/sites-available/default", NGINX_DEFAULT_SITE)
    sb.symlink("/etc/nginx/sites-available/default", "/etc/nginx/sites-enabled/default")
    sb.write("/etc/rabbitmq/rabbitmq-env.conf", RABBITMQ_ENV)
    sb.write("/etc/mongod.conf", MONGOD_CONF)
    for path, text in COMMON_UNIT_FILES.items():
        sb.write(path, text)
