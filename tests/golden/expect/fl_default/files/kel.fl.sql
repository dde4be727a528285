USE KEL
DECLARE @RUNID varchar(10)
DECLARE @Path varchar(100)

SET @RUNID = 'fl'
SET @Path = '$(ScriptDir)\'

execute Do_Import_Kel_Csv_File_Memory @Path, 'fl', 'memory1', 'memory', '1';
execute Do_Import_Kel_Csv_File @Path, 'fl', 'sbrk1', 'sbrk', '1';
execute Do_Import_Kel_Csv_File @Path, 'fl', 'queryevents1', 'queryevents', '1';
execute Do_Import_Kel_Csv_File @Path, 'fl', 'marker1', 'marker', '1';
execute Do_Import_Kel_Csv_File @Path, 'fl', 'freemem1', 'freemem', '1';
execute Do_Import_Kel_Csv_File @Path, 'fl', 'arena1', 'arena', '1';
execute Do_Import_Kel_Csv_File @Path, 'fl', 'arcs1', 'arcs', '1';
execute Do_Import_Kel_Csv_File @Path, 'fl', 'symbols1', 'symbols', '1';
execute Do_Import_Kel_Csv_File @Path, 'fl', 'flowdata1', 'flowdata', '1', '<<>>';
execute Do_Import_Kel_Csv_File @Path, 'fl', 'flow1', 'flow', '1';
