USE KEL
DECLARE @RUNID varchar(10)
DECLARE @Path varchar(100)

SET @RUNID = 'il'
SET @Path = '$(ScriptDir)\'

execute Do_Import_Kel_Csv_File_Memory @Path, 'il', 'memory1', 'memory', '1';
execute Do_Import_Kel_Csv_File @Path, 'il', 'sbrk1', 'sbrk', '1';
execute Do_Import_Kel_Csv_File @Path, 'il', 'queryevents1', 'queryevents', '1';
execute Do_Import_Kel_Csv_File @Path, 'il', 'marker1', 'marker', '1';
execute Do_Import_Kel_Csv_File @Path, 'il', 'freemem1', 'freemem', '1';
execute Do_Import_Kel_Csv_File @Path, 'il', 'arena1', 'arena', '1';
execute Do_Import_Kel_Csv_File @Path, 'il', 'arcs1', 'arcs', '1';
execute Do_Import_Kel_Csv_File @Path, 'il', 'symbols1', 'symbols', '1';
execute Do_Import_Kel_Csv_File @Path, 'il', 'flowdata1', 'flowdata', '1', '<<>>';
execute Do_Import_Kel_Csv_File @Path, 'il', 'flow1', 'flow', '1';
