#!/usr/bin/perl
# Every query method of Monitoring::Livestatus against one site, printing
# one line per call for the test to compare.
#   livestatus_methods.pl socket /path/to/live
#   livestatus_methods.pl server 127.0.0.1:6557
use strict;
use warnings;
use Monitoring::Livestatus;

my ($kind, $addr) = @ARGV;
die "usage: $0 socket|server address\n" unless defined $addr;

# Queries share one kept-alive connection, errors included.
my $ml = Monitoring::Livestatus->new($kind => $addr, keepalive => 1, errors_are_fatal => 0,
                                     warnings => 0);
sub error_line { return "$Monitoring::Livestatus::ErrorCode $Monitoring::Livestatus::ErrorMessage"; }

# Without a Columns header the first row names the columns.
my $plain = $ml->selectall_arrayref("GET hosts");
print "plain: ", scalar(@$plain), " rows\n";
my $slice = $ml->selectall_arrayref("GET hosts", { Slice => {} });
print "slice: ", join(",", map { "$_->{name}=$_->{state}/$_->{num_services}" } @$slice), "\n";
my $cols = $ml->selectall_arrayref("GET services\nColumns: host_name description state\nFilter: state > 0");
print "columns: ", join(",", map { join("/", @$_) } @$cols), "\n";
my $alias = $ml->selectall_arrayref("GET hosts\nColumns: name as host state", { Slice => 1 });
print "alias: ", join(",", map { "$_->{host}=$_->{state}" } @$alias), "\n";
my $hash = $ml->selectall_hashref("GET hosts\nColumns: name address childs", "name");
print "hashref: ", join(",", map { "$_=" . join("+", @{$hash->{$_}{childs}}) } sort keys %$hash), "\n";
my $col = $ml->selectcol_arrayref("GET services\nColumns: description host_name");
print "col: ", join(",", @$col), "\n";
my %pairs = @{$ml->selectcol_arrayref("GET hosts\nColumns: name num_services", { Columns => [1, 2] })};
print "col pairs: ", join(",", map { "$_=$pairs{$_}" } sort keys %pairs), "\n";
my @row = $ml->selectrow_array("GET hosts\nColumns: name state_type current_attempt\nFilter: name = web");
print "row array: @row\n";
my $rowref = $ml->selectrow_arrayref("GET hosts\nColumns: name state");
print "row arrayref: @$rowref\n";
my $rowhash = $ml->selectrow_hashref("GET services\nColumns: description state acknowledged\nFilter: state = 2");
print "row hashref: $rowhash->{description}=$rowhash->{state} acked=$rowhash->{acknowledged}\n";
my $members = $ml->selectrow_hashref("GET servicegroups\nColumns: name members");
print "members: $members->{name}=", join(",", map { join("|", @$_) } @{$members->{members}}), "\n";
my $scalar = $ml->selectscalar_value("GET services\nStats: state != 0");
print "scalar: $scalar\n";
my $stats = $ml->selectrow_hashref(
    "GET services\nStats: state = 0 as ok\nStats: state = 1 as warn\nStats: state = 2 as crit");
print "stats: ok=$stats->{ok} warn=$stats->{warn} crit=$stats->{crit}\n";
my $combined = $ml->selectrow_hashref(
    "GET services\nStats: state != 0\nStats: acknowledged = 0\nStatsAnd: 2 as unhandled\n"
    . "Stats: state = 1\nStats: state = 2\nStatsOr: 2 as problems");
print "combined: unhandled=$combined->{unhandled} problems=$combined->{problems}\n";
my $grouped = $ml->selectall_hashref(
    "GET services\nStatsGroupBy: host_name\nStats: state = 0 as ok\nStats: state != 0 as bad",
    "host_name");
print "grouped: ", join(",", map { "$_ ok=$grouped->{$_}{ok} bad=$grouped->{$_}{bad}" } sort keys %$grouped), "\n";
my $mine = $ml->selectall_arrayref("GET services\nColumns: host_name description",
                                   { Slice => {}, header => { AuthUser => 'carol' } });
print "authuser: ", join(",", map { "$_->{host_name}/$_->{description}" } @$mine), "\n";
my $nobody = $ml->selectall_arrayref("GET hosts\nColumns: name", { header => { AuthUser => 'nobody' } });
print "unknown user: ", scalar(@$nobody), " rows\n";
my $wrapped = $ml->selectall_arrayref("GET hosts\nColumns: name", { wrapped_json => 1 });
print "wrapped: ", join(",", map { $_->[0] } @$wrapped), " of $ml->{meta_data}{total_count}\n";

# Errors answer on the same connection, which stays usable.
$ml->selectall_arrayref("GET nosuch\nColumns: name");
print "404: ", error_line(), "\n";
$ml->selectall_arrayref("GET hosts\nColumns: name\nFilter: nope = 1");
print "400: ", error_line(), "\n";
$Monitoring::Livestatus::ErrorCode = 0;
my $after = $ml->selectcol_arrayref("GET hosts\nColumns: name");
print "after: ", join(",", @$after), " code $Monitoring::Livestatus::ErrorCode\n";

# Commands: each on a connection of its own, half-closed after the line.
my $cmd = Monitoring::Livestatus->new($kind => $addr, errors_are_fatal => 0);
$Monitoring::Livestatus::ErrorCode = 0;
$cmd->do("COMMAND [1700000000] ACKNOWLEDGE_SVC_PROBLEM;web;disk;1;0;1;alice;seen");
print "accepted: $Monitoring::Livestatus::ErrorCode\n";
my $downtime = $ml->selectscalar_value("GET downtimes\nColumns: id");
$Monitoring::Livestatus::ErrorCode = 0;
$cmd->do("COMMAND [1700000000] DEL_HOST_DOWNTIME;$downtime");
print "deleted: $Monitoring::Livestatus::ErrorCode\n";
$cmd->do("COMMAND [1700000000] REJECT_THIS");
print "rejected: ", error_line(), "\n";
