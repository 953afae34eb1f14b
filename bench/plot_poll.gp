# Poll CPU time against the registers per poll, one line per channel size at the default level
# (solid) and with the info lines filtered out (warn, dashed), with the time the poll takes on
# the bus at 500 kbit/s and 1 Mbit/s. Call: gnuplot -e "data='...'; out='...'"
# Blocks of data: 0-2 default level N=16, 64, 512; 3-5 the same at warn.
set terminal pngcairo size 1000,650 noenhanced font ",11"
set output out
set title "Read poll after allocation: caller CPU time inside the plug-in's calls against bus time"
set xlabel "registers per poll (R)"
set ylabel "microseconds per poll"
set logscale xy
set xtics (1, 4, 16, 64)
set key outside right top
set grid
plot data index 0 using 1:2 with linespoints lw 2 lc 1 pt 7 title "CPU, N=16", \
     data index 1 using 1:2 with linespoints lw 2 lc 2 pt 7 title "CPU, N=64", \
     data index 2 using 1:2 with linespoints lw 2 lc 3 pt 7 title "CPU, N=512", \
     data index 3 using 1:2 with linespoints lw 2 lc 1 dt 2 pt 6 title "CPU at warn, N=16", \
     data index 4 using 1:2 with linespoints lw 2 lc 2 dt 2 pt 6 title "CPU at warn, N=64", \
     data index 5 using 1:2 with linespoints lw 2 lc 3 dt 2 pt 6 title "CPU at warn, N=512", \
     data index 0 using 1:3 with lines dt 2 lw 2 lc rgb "black" title "bus time, 500 kbit/s", \
     data index 0 using 1:4 with lines dt 3 lw 2 lc rgb "gray40" title "bus time, 1 Mbit/s", \
     data index 0 using 1:($3*0.1) with lines dt 4 lw 1 lc rgb "red" title "10 % of bus time at 500 kbit/s", \
     data index 0 using 1:($3*0.02) with lines dt 4 lw 1 lc rgb "orange" title "2 % of bus time at 500 kbit/s"
